#include <cstdlib>
#include <string_view>

#include "platform/capture/backends.hpp"

namespace kelmo::platform::capture {

bool is_wayland_session() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return (display && *display) || (type && std::string_view(type) == "wayland");
}

std::unique_ptr<Capturer> create_capturer(Kind kind, const CaptureOptions& options) {
  // Under Wayland an X server, if any, is Xwayland: it sees only X clients, so the portal decides.
  if (is_wayland_session()) return create_portal_capturer(kind, options);
  return create_x11_capturer(kind, options);
}

}  // namespace kelmo::platform::capture
