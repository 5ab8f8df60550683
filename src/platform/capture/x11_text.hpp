#pragma once
// Window titles as UTF-8 from what X clients store: _NET_WM_NAME should be UTF-8 but is whatever
// bytes the client wrote; WM_NAME of type STRING is ISO 8859-1.

#include <string>
#include <string_view>

namespace kelmo::platform::capture::x11 {

// ISO 8859-1 bytes as UTF-8.
std::string latin1_to_utf8(std::string_view latin1);

// The text with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD,
// so that what reaches JSON writers and the page is always valid UTF-8.
std::string valid_utf8(std::string_view bytes);

}  // namespace kelmo::platform::capture::x11
