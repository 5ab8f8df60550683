/*
 * Watches the signalling connection with one repeating timer on the client's loop. Each tick first
 * checks how long ago the last pong came, then pings if the interval has passed. Either form of
 * pong refreshes that time, and the new form also updates the round trip that the next ping
 * reports.
 */
#include "platform/livekit/keep_alive.hpp"

#include <utility>

namespace kelmo::platform::livekit {

namespace {
// Often enough to keep to the interval and notice the timeout closely.
constexpr std::chrono::milliseconds kCheckEvery{250};
}  // namespace

std::int64_t round_trip_ms(std::int64_t now_ms, std::int64_t ping_ms) {
  return ping_ms >= 0 && ping_ms <= now_ms ? now_ms - ping_ms : 0;
}

void KeepAlive::start(const ClientLoop& loop, std::chrono::seconds interval,
                      std::chrono::seconds timeout,
                      std::function<void(std::int64_t, std::int64_t)> ping,
                      std::function<void()> lost) {
  interval_us_ = static_cast<gint64>(interval.count()) * G_USEC_PER_SEC;
  timeout_us_ = static_cast<gint64>(timeout.count()) * G_USEC_PER_SEC;
  if (interval_us_ <= 0) return;
  ping_ = std::move(ping);
  lost_ = std::move(lost);
  last_pong_us_ = g_get_monotonic_time();
  last_ping_us_ = 0;
  timer_ = loop.add_timer(kCheckEvery, [this] {
    // The monotonic clock times both interval and timeout, so changing the system time cannot fake
    // a lost connection.
    const gint64 now = g_get_monotonic_time();
    if (timeout_us_ > 0 && now - last_pong_us_ > timeout_us_) {
      lost_();
      return false;
    }
    if (now - last_ping_us_ >= interval_us_) {
      last_ping_us_ = now;
      ping_(g_get_real_time() / 1000, rtt_ms_);
    }
    return true;
  });
}

void KeepAlive::on_pong() { last_pong_us_ = g_get_monotonic_time(); }

void KeepAlive::on_pong_resp(std::int64_t ping_ms) {
  last_pong_us_ = g_get_monotonic_time();
  rtt_ms_ = round_trip_ms(g_get_real_time() / 1000, ping_ms);
}

}  // namespace kelmo::platform::livekit
