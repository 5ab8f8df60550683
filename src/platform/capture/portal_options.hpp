#pragma once
// Pure choices made when asking the ScreenCast portal for a session.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/capture/capturer.hpp"

namespace kelmo::platform::capture::portal {

// Bits of the portal's source types and cursor modes.
inline constexpr uint32_t kSourceMonitor = 1;
inline constexpr uint32_t kSourceWindow = 2;
inline constexpr uint32_t kCursorHidden = 1;
inline constexpr uint32_t kCursorEmbedded = 2;
inline constexpr uint32_t kCursorMetadata = 4;
// Persist mode "while the application runs".
inline constexpr uint32_t kPersistWhileRunning = 1;

// The source types to offer for a kind: a screen share lets the user pick a monitor or a window,
// a window share a window. Zero when the portal offers none of them.
uint32_t source_types_for(Kind kind, uint32_t available);

// The cursor mode to ask for: embedded when the pointer is wanted and offered, else hidden, else
// whatever the portal offers; none when it offers no mode at all (an old portal).
std::optional<uint32_t> cursor_mode_for(bool draw_cursor, uint32_t available);

// The object path of the Request a call with `handle_token` made by `unique_name` will get.
std::string request_path(std::string_view unique_name, std::string_view handle_token);

}  // namespace kelmo::platform::capture::portal
