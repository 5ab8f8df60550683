#pragma once
// One ScreenCast session of xdg-desktop-portal, driven over a private D-Bus connection on a thread
// and GLib main context of its own (never the toolkit's default context).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelmo::platform::capture::portal {

// What the portal's ScreenCast interface offers.
struct PortalInfo {
  uint32_t version = 0;
  uint32_t source_types = 0;
  uint32_t cursor_modes = 0;
};

struct SelectOptions {
  uint32_t types = 0;
  std::optional<uint32_t> cursor_mode;
  std::string restore_token;  // empty: none
};

// A started screen cast: the PipeWire remote to read it from.
struct StreamGrant {
  int fd = -1;  // owned by the receiver
  uint32_t node = 0;
  std::string restore_token;  // empty when the portal gave none
};

struct SessionEvents {
  // Both run on the session's thread, at most one of them once.
  std::function<void(StreamGrant)> started;
  std::function<void(const std::string& why)> failed;  // cancelled, refused or ended: for good
};

class Session {
 public:
  // Connects to the session bus and reads the portal's ScreenCast properties; null when there is
  // no bus, no portal or no ScreenCast interface within `timeout`. Any thread.
  static std::unique_ptr<Session> open(std::chrono::milliseconds timeout);
  ~Session();  // closes the portal session and ends the thread; bounded. Owner's thread.

  const PortalInfo& info() const;
  // Begins CreateSession → SelectSources → Start → OpenPipeWireRemote; returns at once. The
  // events may follow at any time until destruction. Owner's thread, once.
  void start(SelectOptions options, SessionEvents events);

  struct impl;

 private:
  explicit Session(std::unique_ptr<impl> m);
  std::unique_ptr<impl> m_impl;
};

}  // namespace kelmo::platform::capture::portal
