/*
 * Works on the bit masks a portal reports, narrowing them to what a capture can use, and predicts
 * the path of a Request before the call is made. The functions keep no state.
 */
#include "platform/capture/portal_options.hpp"

#include <bit>

namespace kelmo::platform::capture::portal {

uint32_t source_types_for(Kind kind, uint32_t available) {
  if (kind == Kind::Window) return available & kSourceWindow;
  // A screen share without monitors would be a window share under another name.
  if (!(available & kSourceMonitor)) return 0;
  return available & (kSourceMonitor | kSourceWindow);
}

std::optional<uint32_t> cursor_mode_for(bool draw_cursor, uint32_t available) {
  if (draw_cursor && (available & kCursorEmbedded)) return kCursorEmbedded;
  if (available & kCursorHidden) return kCursorHidden;
  const uint32_t known = available & (kCursorHidden | kCursorEmbedded | kCursorMetadata);
  if (known == 0) return std::nullopt;
  // The lowest known bit: metadata alone (4) gives 1 << 2 = 4.
  return uint32_t{1} << std::countr_zero(known);
}

std::string request_path(std::string_view unique_name, std::string_view handle_token) {
  // ":1.42" becomes "1_42", since a path element allows neither colon nor dot.
  std::string sender(unique_name.starts_with(':') ? unique_name.substr(1) : unique_name);
  for (char& c : sender)
    if (c == '.') c = '_';
  std::string path = "/org/freedesktop/portal/desktop/request/";
  path += sender;
  path += '/';
  path += handle_token;
  return path;
}

}  // namespace kelmo::platform::capture::portal
