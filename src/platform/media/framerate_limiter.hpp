#pragma once
// Keeps a stream of timestamped frames at or below a maximum frame rate by dropping frames that
// arrive before their turn. Not synchronised.

#include <cstdint>
#include <optional>

namespace kelmo::platform::media {

class FramerateLimiter {
 public:
  // max_fps ≤ 0 (or not a number) lets every frame through.
  explicit FramerateLimiter(double max_fps);

  // True when the frame taken at timestamp_us must be dropped to stay within the rate.
  bool should_drop(int64_t timestamp_us);

 private:
  int64_t interval_us_ = 0;
  std::optional<int64_t> next_us_;
};

}  // namespace kelmo::platform::media
