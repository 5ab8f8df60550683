#include "platform/guard.hpp"

#include <cstdio>
#include <exception>
#include <string>

namespace kelmo::platform {

void report_current_exception(std::string_view area) noexcept {
  std::string what = "unknown error";
  try {
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "[kelmo] %.*s: %s\n", static_cast<int>(area.size()), area.data(),
               what.c_str());
}

}  // namespace kelmo::platform
