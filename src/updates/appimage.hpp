#pragma once

#include <cstdlib>

namespace kelmo_lib::updates {

// Updates are supported only when running from an AppImage: APPIMAGE is set (an empty value
// counts).
inline bool is_appimage() { return std::getenv("APPIMAGE") != nullptr; }

}  // namespace kelmo_lib::updates
