#pragma once
// The capture thread of a share and its frame pipeline: pace the capturer at the share's frame
// rate, turn each BGRA frame into an even-sized I420 picture scaled into the requested bounds,
// stamp it and push it into the native video source.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/app/app_handle.hpp"
#include "platform/capture/capturer.hpp"
#include "platform/media/video_source.hpp"
#include "platform/result.hpp"
#include "screen/source_id.hpp"
#include "screen/state.hpp"

namespace kelmo_lib::screen {

inline constexpr const char* kNoCapturerText = "Screen capture isn’t available on this system.";
inline constexpr const char* kSourceGoneText = "That screen or window is gone.";

// The capture thread's start report: success or one of the two texts above.
using StartReport = kelmo::Expected<void>;

using Clock = std::chrono::steady_clock;

struct Size {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// (w, h) shrunk, keeping its shape, to fit max_w × max_h when both bounds are set and it exceeds
// one; then every side below 3 becomes 2 and every other is rounded down to even. Pure.
Size fit_within(uint32_t w, uint32_t h, uint32_t max_w, uint32_t max_h);

// Owned by the frame callback for the life of the capture.
struct CaptureContext {
  Clock::time_point start;  // base of the frame timestamps
  std::shared_ptr<kelmo::platform::media::VideoSource> source;
  std::shared_ptr<std::atomic<bool>> source_failed;  // raised on a permanent capture error
  uint32_t requested_width = 0;                      // bound for scaling, 0 for none
  uint32_t requested_height = 0;
  std::function<Clock::time_point()> now = Clock::now;
};

// The frame callback. Runs on whichever thread the capturer calls it on; touches only its context.
void on_capture_frame(const CaptureContext& context,
                      const kelmo::platform::capture::CaptureResult& result);

// The first source with that native id.
std::optional<kelmo::platform::capture::Source> find_capture_source(
    std::vector<kelmo::platform::capture::Source> sources, uint64_t native_id);

// 1,000,000 / rate microseconds.
std::chrono::microseconds frame_interval(uint32_t frame_rate);

// What the thread reaches outside the share: tests hand in their own capturer, clock and sleep.
struct CaptureEnv {
  CapturerFactory create_capturer = kelmo::platform::capture::create_capturer;
  std::function<Clock::time_point()> now = Clock::now;
  std::function<void(Clock::duration)> sleep = [](Clock::duration d) {
    std::this_thread::sleep_for(d);
  };
  // Starts the ending task for a source that failed for good; must not block.
  std::function<void(kelmo::platform::app::AppHandle app, StopFlag stop)> source_closed;
};

// Handed over by screen_start.
struct CaptureInputs {
  kelmo::platform::app::AppHandle app;
  std::promise<StartReport> report;
  std::shared_ptr<kelmo::platform::media::VideoSource> source;
  StopFlag stop;
  uint64_t native_id = 0;
  SourceKind kind = SourceKind::Screen;
  uint32_t frame_rate = 30;  // already clamped
  uint32_t requested_width = 0;
  uint32_t requested_height = 0;
};

// The thread body: reports the start, then pumps the capturer once per frame interval until the
// stop flag is set or the source fails for good.
void capture_loop(CaptureInputs inputs, CaptureEnv env);

// Starts capture_loop on a detached thread named "kelmo-screen"; the error is the system's text.
kelmo::Expected<void> start_capture_thread(CaptureInputs inputs, CaptureEnv env);

}  // namespace kelmo_lib::screen
