// The frame-rate cap of the encoder's input.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "platform/media/framerate_limiter.hpp"

namespace {

using kelmo::platform::media::FramerateLimiter;

// Frames kept out of `seconds` of input at in_fps (with ± jitter_us of capture jitter).
int kept(double cap, double in_fps, double seconds, int jitter_us = 0) {
  FramerateLimiter limiter(cap);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> jitter(-jitter_us, jitter_us);
  int count = 0;
  const int frames = static_cast<int>(in_fps * seconds);
  for (int i = 0; i < frames; ++i) {
    const auto t =
        static_cast<int64_t>(std::llround(i * 1e6 / in_fps)) + (jitter_us ? jitter(rng) : 0);
    if (!limiter.should_drop(t)) ++count;
  }
  return count;
}

TEST(MediaFramerate, KeepsAtMostTheCap) {
  struct Case {
    const char* name;
    double cap, in_fps;
    int jitter_us;
    int expected;  // frames kept in 10 s, ± 2
  };
  const Case cases[] = {
      {"input at the cap", 30, 30, 0, 300},
      {"input at the cap with jitter", 30, 30, 6000, 300},
      {"twice the cap", 30, 60, 0, 300},
      {"a little above the cap", 30, 31, 0, 300},
      {"below the cap", 30, 20, 0, 200},
      {"120 to 60", 60, 120, 0, 600},
      {"no cap", 0, 90, 0, 900},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(kept(c.cap, c.in_fps, 10.0, c.jitter_us), c.expected, 2) << c.name;
  }
}

TEST(MediaFramerate, RestartsAfterAPauseWithoutABurst) {
  FramerateLimiter limiter(10);
  EXPECT_FALSE(limiter.should_drop(0));
  EXPECT_FALSE(limiter.should_drop(100'000));
  // Five seconds of nothing, then frames at 100 fps: the schedule starts anew, no catch-up.
  int kept = 0;
  for (int i = 0; i < 100; ++i) kept += !limiter.should_drop(5'000'000 + i * 10'000);
  EXPECT_NEAR(kept, 10, 1);
}

}  // namespace
