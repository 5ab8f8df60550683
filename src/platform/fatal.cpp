#include "platform/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace kelmo::platform {

void fatal(std::string_view text) noexcept {
  std::fflush(stdout);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace kelmo::platform
