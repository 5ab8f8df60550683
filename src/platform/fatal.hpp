#pragma once
// The one way the process ends on a fatal error.

#include <string_view>

namespace kelmo::platform {

// Writes the text and a line feed to standard error and ends the process with status 1. Nothing
// else runs on the way out (no static destructors), so threads still running are never cut off
// from what they use.
[[noreturn]] void fatal(std::string_view text) noexcept;

}  // namespace kelmo::platform
