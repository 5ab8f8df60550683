#pragma once
// A moving test picture for the video tests and benchmarks, with a time stamp the test peer reads
// back from the decoded frames (tests/peers/livekit-sfu/stamp.mjs): 64 blocks of 16×16 luma in
// the top rows, white for 1, black for 0 — 1010, a 48-bit Unix time in milliseconds, the XOR of
// its six bytes, 0101.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/media/i420_buffer.hpp"
#include "platform/media/video_source.hpp"

namespace kelmo::testing {

class TestPattern {
 public:
  TestPattern(int width, int height);
  // Frame number index (the motion) stamped with stamp_ms; a frame narrower than 1024 pixels
  // carries no stamp.
  std::shared_ptr<kelmo::platform::media::I420Buffer> frame(int64_t index, int64_t stamp_ms) const;

 private:
  int width_;
  int height_;
  std::vector<uint8_t> luma_row_;  // two periods, copied at a moving offset
  std::vector<uint8_t> chroma_row_;
};

// The time stamp a picture carries in its top rows (as drawn above), or none when unreadable.
std::optional<int64_t> read_stamp(const kelmo::platform::media::I420Buffer& picture);

// Pushes pattern frames into a source at a fixed rate from a thread of its own, stamped with the
// wall clock when each is pushed, until stopped or destroyed.
class FramePump {
 public:
  FramePump(std::shared_ptr<kelmo::platform::media::VideoSource> source, int width, int height,
            int fps);
  ~FramePump();
  void stop();
  int64_t frames_pushed() const { return pushed_; }
  // CPU time the pump's own thread used (making and pushing pictures), in seconds.
  double cpu_seconds() const { return cpu_ns_ / 1e9; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> pushed_{0};
  std::atomic<int64_t> cpu_ns_{0};
  std::thread thread_;
};

}  // namespace kelmo::testing
