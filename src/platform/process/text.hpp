#pragma once
// UTF-8 checks for bytes that come from outside (/proc, file names, files on disk).

#include <string>
#include <string_view>

namespace kelmo::platform::process {

// True when the bytes are well-formed UTF-8. Any thread.
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each ill-formed sequence (its maximal subpart) replaced by U+FFFD.
// Any thread.
std::string lossy_utf8(std::string_view bytes);

}  // namespace kelmo::platform::process
