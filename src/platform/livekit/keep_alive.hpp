#pragma once
// The signalling keep-alive the join response asks for: a ping every interval, and the server
// counted as gone when no pong came for the timeout.

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <functional>

#include "platform/livekit/client_loop.hpp"

namespace kelmo::platform::livekit {

// The round trip a pong reports for the ping sent at `ping_ms`, both wall-clock milliseconds. The
// timestamp comes back from the server: one that cannot be ours (before the epoch, or later than
// now) gives 0.
std::int64_t round_trip_ms(std::int64_t now_ms, std::int64_t ping_ms);

// Loop thread only.
class KeepAlive {
 public:
  // Sends a ping at once and then every `interval` (ping gets the wall-clock time in ms and the
  // last round-trip time); calls lost once, and stops, when no pong came for `timeout` (0: never).
  // An interval of 0 starts nothing.
  void start(const ClientLoop& loop, std::chrono::seconds interval, std::chrono::seconds timeout,
             std::function<void(std::int64_t now_ms, std::int64_t rtt_ms)> ping,
             std::function<void()> lost);
  void stop() { timer_.reset(); }

  // A pong of the old form.
  void on_pong();
  // A pong of the new form, answering the ping sent at `ping_ms` (wall clock).
  void on_pong_resp(std::int64_t ping_ms);

 private:
  LoopSource timer_;
  gint64 interval_us_ = 0;
  gint64 timeout_us_ = 0;
  gint64 last_ping_us_ = 0;
  gint64 last_pong_us_ = 0;
  std::int64_t rtt_ms_ = 0;
  std::function<void(std::int64_t, std::int64_t)> ping_;
  std::function<void()> lost_;
};

}  // namespace kelmo::platform::livekit
