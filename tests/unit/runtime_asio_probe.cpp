// Asio's configuration as a file sees it whose first include is a standard header; compared in
// runtime_test.cpp, whose first include is the runtime's.
#include <cstddef>

#include <asio/detail/config.hpp>

bool asio_uses_std_aligned_alloc_after_std_header() {
#if defined(ASIO_HAS_STD_ALIGNED_ALLOC)
  return true;
#else
  return false;
#endif
}
