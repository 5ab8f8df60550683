/*
 * Captures a screen or window on a thread of its own and turns the delivered frames into
 * timestamped pictures for the video source. capture_loop reports the start first and then only
 * keeps time; the conversion happens in on_capture_frame, which the capturer calls back. The two
 * share the source_failed flag: the callback raises it, the loop reads it after each capture_frame
 * call. The stop flag is shared with the rest of the share, and setting it from outside ends the
 * loop at its next check.
 */
#include "screen/capture.hpp"

#include <pthread.h>

#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

namespace kelmo_lib::screen {

namespace capture = kelmo::platform::capture;
namespace media = kelmo::platform::media;

Size fit_within(uint32_t w, uint32_t h, uint32_t max_w, uint32_t max_h) {
  uint64_t fw = w;
  uint64_t fh = h;
  // A single zero bound switches scaling off. Otherwise the smaller ratio wins: 1366×768 into
  // 1280×720 gives min(0.93704, 0.9375), so the height becomes 719.65, rounded to 720. Plain
  // truncation would give 719 and then, made even, 718.
  if (max_w != 0 && max_h != 0 && (w > max_w || h > max_h)) {
    const double s = std::min(double(max_w) / double(w), double(max_h) / double(h));
    constexpr double kMax = std::numeric_limits<uint32_t>::max();
    fw = static_cast<uint64_t>(std::clamp(std::round(double(w) * s), 0.0, kMax));
    fh = static_cast<uint64_t>(std::clamp(std::round(double(h) * s), 0.0, kMax));
  }
  auto even = [](uint64_t side) {
    // I420 stores chroma at half size in both directions, so sides must be even and not zero: 0
    // and 1 give 2, 719 gives 718.
    return static_cast<uint32_t>(side < 3 ? 2 : side & ~uint64_t(1));
  };
  return {even(fw), even(fh)};
}

void on_capture_frame(const CaptureContext& context, const capture::CaptureResult& result) {
  using Status = capture::CaptureResult::Status;
  if (result.status == Status::ErrorPermanent) {
    // Only raises the flag; ending the share is left to capture_loop, as this may run on the
    // capturer's thread.
    context.source_failed->store(true);
    return;
  }
  // Other failures just lose this frame; the loop asks again at the next interval.
  if (result.status != Status::Success) return;
  const capture::Frame& frame = result.frame;
  if (frame.width < 2 || frame.height < 2) return;
  // Cuts an odd last column or row: 1367×769 is converted as 1366×768. The check above keeps both
  // results at 2 or more.
  const int w2 = frame.width & ~1;
  const int h2 = frame.height & ~1;
  // The converter reads h2 rows of w2 pixels at the frame's stride: a frame whose bytes do not
  // cover them is dropped rather than read past its end.
  const int64_t needed = int64_t(frame.stride) * (h2 - 1) + int64_t(w2) * 4;
  // The last row counts its pixels only, without padding: 4×2 at stride 20 needs 20 + 16 = 36
  // bytes. The stride test also turns away a negative stride.
  if (!frame.data || frame.stride < int64_t(w2) * 4 || uint64_t(needed) > frame.size) return;

  auto buffer = media::I420Buffer::create(w2, h2, w2, w2 / 2, w2 / 2);
  if (!buffer || !media::convert_argb_to_i420(frame.data, frame.stride, w2, h2, *buffer)) return;
  const Size fitted =
      fit_within(uint32_t(w2), uint32_t(h2), context.requested_width, context.requested_height);
  std::shared_ptr<const media::I420Buffer> picture = buffer;
  if (fitted != Size{uint32_t(w2), uint32_t(h2)}) {
    picture = buffer->scale(int(fitted.width), int(fitted.height));
    if (!picture) return;
  }
  const auto elapsed = context.now() - context.start;
  // Whole seconds and the remainder are converted apart, then cut to microseconds: 1.5 s gives
  // 1,000,000 + 500,000.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  media::VideoFrame out;
  out.buffer = std::move(picture);
  out.timestamp_us = int64_t(seconds.count()) * 1'000'000 + int64_t(nanos.count()) / 1'000;
  out.rotation = media::VideoRotation::k0;
  context.source->push_frame(out);
}

std::optional<capture::Source> find_capture_source(std::vector<capture::Source> sources,
                                                   uint64_t native_id) {
  // The list was passed by value, so the match can be moved out of it.
  for (auto& source : sources)
    if (source.id == native_id) return std::move(source);
  return std::nullopt;
}

std::chrono::microseconds frame_interval(uint32_t frame_rate) {
  // A rate of 0 counts as 1 and gives one second. The division truncates: 30 gives 33,333 µs.
  return std::chrono::microseconds(1'000'000 / std::max<uint32_t>(frame_rate, 1));
}

void capture_loop(CaptureInputs inputs, CaptureEnv env) {
  auto capturer =
      env.create_capturer(capture_kind(inputs.kind), capture::CaptureOptions{.draw_cursor = true});
  if (!capturer) {
    inputs.report.set_value(kelmo::unexpected(kNoCapturerText));
    return;
  }
  auto found = find_capture_source(capturer->sources(), inputs.native_id);
  if (!found || !capturer->select_source(found->id)) {
    inputs.report.set_value(kelmo::unexpected(kSourceGoneText));
    return;
  }
  auto source_failed = std::make_shared<std::atomic<bool>>(false);
  CaptureContext context{
      env.now(), inputs.source, source_failed, inputs.requested_width, inputs.requested_height,
      env.now};
  // The callback owns its context, so it keeps the video source and the failure flag alive by
  // itself.
  capturer->start([context = std::move(context)](const capture::CaptureResult& r) {
    on_capture_frame(context, r);
  });
  // screen_start may have stopped waiting; the loop then ends at its first check.
  inputs.report.set_value(StartReport{});

  const auto interval = frame_interval(inputs.frame_rate);
  auto next = env.now();
  while (!inputs.stop->load()) {
    capturer->capture_frame();
    if (source_failed->load()) {
      // Whoever sets the flag first ends the share, so one ending gives one event.
      if (!inputs.stop->exchange(true) && env.source_closed)
        env.source_closed(inputs.app, inputs.stop);
      break;
    }
    // Counts from the last due time, not from now, so the capture's own duration is absorbed: with
    // a 33 ms interval, a 10 ms capture leaves 23 ms to sleep.
    next += interval;
    const auto now = env.now();
    if (next > now) {
      env.sleep(next - now);
    } else {
      next = now;  // late: restart the schedule instead of catching up
    }
  }
  capturer.reset();
}

kelmo::Expected<void> start_capture_thread(CaptureInputs inputs, CaptureEnv env) {
  try {
    // The report's promise can only be moved, so the inputs move into the thread and from there
    // into the loop.
    std::thread thread([inputs = std::move(inputs), env = std::move(env)]() mutable {
      // Linux allows thread names of at most 15 characters and refuses longer ones.
      pthread_setname_np(pthread_self(), "kelmo-screen");
      capture_loop(std::move(inputs), std::move(env));
    });
    thread.detach();
  } catch (const std::system_error& error) {
    return kelmo::unexpected(std::string(error.what()));
  }
  return {};
}

}  // namespace kelmo_lib::screen
