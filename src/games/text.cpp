/*
 * Lower-cases text, unifies separators and searches without regard to ASCII case. The ASCII
 * functions change single bytes only, so an index found in lowered text also fits the original,
 * while unicode_lower hands non-ASCII text to ICU and may change its length.
 */
#include "games/text.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>

#include <algorithm>

namespace kelmo_lib::games {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

std::string unicode_lower(std::string_view text) {
  // Pure ASCII text gives the same result without ICU.
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
    return ascii_lower(text);
  }
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            sink, nullptr, status);
  // If ICU reports a failure, the ASCII letters are still lowered.
  if (U_FAILURE(status)) return ascii_lower(text);
  return out;
}

std::string forward_slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::size_t find_ascii_nocase(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return 0;
  // Without this test the subtraction below would wrap around to a huge value. With 5 and 3
  // characters the start positions are 0 to 2.
  if (needle.size() > haystack.size()) return std::string_view::npos;
  const char first = needle.front();
  const std::size_t last = haystack.size() - needle.size();
  for (std::size_t i = 0; i <= last; ++i) {
    if (lower(haystack[i]) != first) continue;
    std::size_t k = 1;
    while (k < needle.size() && lower(haystack[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

bool contains_ascii_nocase(std::string_view haystack, std::string_view needle) {
  return find_ascii_nocase(haystack, needle) != std::string_view::npos;
}

}  // namespace kelmo_lib::games
