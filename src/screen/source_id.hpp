#pragma once
// What can be shared, and the text ids ("screen:0", "window:812") by which the page names it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/capture/capturer.hpp"

namespace kelmo_lib::screen {

// Wherever kinds are enumerated, screen comes first.
enum class SourceKind { Screen, Window };
inline constexpr SourceKind kSourceKinds[] = {SourceKind::Screen, SourceKind::Window};

// "screen" or "window".
std::string_view kind_name(SourceKind kind);
kelmo::platform::capture::Kind capture_kind(SourceKind kind);

struct SourceId {
  SourceKind kind = SourceKind::Screen;
  uint64_t native_id = 0;  // the desktop capturer's identifier of the screen or window
  bool operator==(const SourceId&) const = default;
};

// Makes a desktop capturer; null when the system offers none for the kind. Tests hand in their own.
using CapturerFactory = std::function<std::unique_ptr<kelmo::platform::capture::Capturer>(
    kelmo::platform::capture::Kind, const kelmo::platform::capture::CaptureOptions&)>;

// "{kind}:{native id}".
std::string format_source_id(const SourceId& id);

// The kind's exact name, the first colon, then an unsigned 64-bit decimal number with at most one
// leading "+" and nothing else; none otherwise (an overflowing number included). Pure.
std::optional<SourceId> parse_source_id(std::string_view text);

}  // namespace kelmo_lib::screen
