#pragma once
// Case and separator helpers for matching process names and paths.

#include <string>
#include <string_view>

namespace kelmo_lib::games {

// Only "A" to "Z" change; byte positions stay the same.
std::string ascii_lower(std::string_view text);

// Full Unicode lower-case mapping of UTF-8 text (the root locale's, with the final-sigma rule).
std::string unicode_lower(std::string_view text);

// Every backslash turned into a slash.
std::string forward_slashes(std::string_view text);

// Whether `haystack` contains `needle`, comparing in ASCII lower case; `needle` must already be
// lower-case.
bool contains_ascii_nocase(std::string_view haystack, std::string_view needle);

// Position of the first occurrence of `needle` (lower-case) in `haystack` compared in ASCII
// lower case, or npos.
std::size_t find_ascii_nocase(std::string_view haystack, std::string_view needle);

}  // namespace kelmo_lib::games
