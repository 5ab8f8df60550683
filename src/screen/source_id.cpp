/*
 * Converts share sources to and from the text ids the page uses, and maps their kind to the
 * capture library's own.
 */
#include "screen/source_id.hpp"

#include <limits>

namespace kelmo_lib::screen {

std::string_view kind_name(SourceKind kind) {
  return kind == SourceKind::Screen ? "screen" : "window";
}

kelmo::platform::capture::Kind capture_kind(SourceKind kind) {
  using kelmo::platform::capture::Kind;
  return kind == SourceKind::Screen ? Kind::Screen : Kind::Window;
}

std::string format_source_id(const SourceId& id) {
  return std::string(kind_name(id.kind)) + ":" + std::to_string(id.native_id);
}

// Splits at the first colon, so a second colon lands among the digits and is refused.
std::optional<SourceId> parse_source_id(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  SourceId id;
  const std::string_view kind = text.substr(0, colon);
  if (kind == "screen") {
    id.kind = SourceKind::Screen;
  } else if (kind == "window") {
    id.kind = SourceKind::Window;
  } else {
    return std::nullopt;
  }
  std::string_view digits = text.substr(colon + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying so the sum cannot wrap: 1844674407370955161 followed by 5 gives
    // exactly the 64-bit maximum and passes, while followed by 6 the limit drops to
    // 1844674407370955160 and the text is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  id.native_id = value;
  return id;
}

}  // namespace kelmo_lib::screen
