#include "platform/media/framerate_limiter.hpp"

#include <cmath>
#include <cstdlib>

namespace kelmo::platform::media {

FramerateLimiter::FramerateLimiter(double max_fps) {
  if (std::isfinite(max_fps) && max_fps > 0) {
    interval_us_ = static_cast<int64_t>(std::llround(1'000'000.0 / max_fps));
    if (interval_us_ < 1) interval_us_ = 1;
  }
}

bool FramerateLimiter::should_drop(int64_t timestamp_us) {
  if (interval_us_ == 0) return false;
  // Each accepted frame books the next slot one interval later. A frame up to a quarter interval
  // early still takes its slot, so capture jitter around the exact rate loses nothing, while a
  // stream at twice the rate loses every other frame.
  if (next_us_ && std::llabs(*next_us_ - timestamp_us) < 2 * interval_us_) {
    if (timestamp_us + interval_us_ / 4 < *next_us_) return true;
    *next_us_ += interval_us_;
    return false;
  }
  // First frame, or the stream jumped (a pause, a clock reset): start the schedule afresh.
  next_us_ = timestamp_us + interval_us_;
  return false;
}

}  // namespace kelmo::platform::media
