#pragma once
// The capture back-ends behind create_capturer(). Each gives null when its desktop is not there.

#include <memory>

#include "platform/capture/capturer.hpp"

namespace kelmo::platform::capture {

// X11: an X server reachable through DISPLAY, on a connection of the capturer's own.
std::unique_ptr<Capturer> create_x11_capturer(Kind kind, const CaptureOptions& options);

// Wayland: the xdg-desktop-portal ScreenCast interface and a PipeWire stream.
std::unique_ptr<Capturer> create_portal_capturer(Kind kind, const CaptureOptions& options);

// A Wayland session: WAYLAND_DISPLAY set and not empty, or XDG_SESSION_TYPE "wayland".
bool is_wayland_session();

}  // namespace kelmo::platform::capture
