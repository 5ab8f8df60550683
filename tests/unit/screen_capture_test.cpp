// The capture thread's frame pipeline and pacing, over a scripted capturer and an injected clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/media/video_source.hpp"
#include "screen/capture.hpp"
#include "support/screen_fakes.hpp"

namespace {

using namespace std::chrono_literals;
namespace capture = kelmo::platform::capture;
namespace media = kelmo::platform::media;
using kelmo::testing::FakeDesktop;
using kelmo::testing::ScriptedFrame;
using kelmo::testing::solid_frame;
using kelmo_lib::screen::CaptureContext;
using kelmo_lib::screen::Clock;
using kelmo_lib::screen::Size;

TEST(ScreenFitWithin, ShrinksIntoBothBoundsAndKeepsSidesEven) {
  struct Case {
    uint32_t w, h, max_w, max_h;
    Size expected;
  };
  // The smaller of the two ratios scales both sides, each is rounded to the nearest pixel, then
  // taken down to an even number, with 2 as the least. For 1000x750 into 333x1000 the ratio is
  // 0.333, giving 333 x 249.75, so 333 x 250 and finally 332x250. The minimum wins over the
  // bounds: 3x3 into 1x1 gives 2x2. A zero in either bound turns scaling off, and nothing is ever
  // enlarged. The rows with 4294967295 cover the top of the uint32_t range.
  const Case cases[] = {
      {2560, 1440, 1280, 720, {1280, 720}},
      {1366, 768, 1280, 720, {1280, 720}},
      {1920, 1080, 1280, 1280, {1280, 720}},
      {1000, 750, 333, 1000, {332, 250}},
      {4000, 2, 1280, 720, {1280, 2}},
      {1920, 1080, 1280, 0, {1920, 1080}},
      {1280, 720, 1920, 1080, {1280, 720}},
      // Small and odd sides.
      {0, 0, 0, 0, {2, 2}},
      {1, 1, 0, 0, {2, 2}},
      {2, 2, 0, 0, {2, 2}},
      {3, 3, 0, 0, {2, 2}},
      {5, 7, 0, 0, {4, 6}},
      {1921, 1081, 0, 0, {1920, 1080}},
      {1920, 1080, 0, 720, {1920, 1080}},
      {1000, 10, 100, 100, {100, 2}},
      {10000, 3, 10, 10, {10, 2}},
      {3, 3, 1, 1, {2, 2}},
      {4294967295u, 4294967295u, 4294967295u, 1, {2, 2}},
      {4294967295u, 2, 0, 0, {4294967294u, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kelmo_lib::screen::fit_within(c.w, c.h, c.max_w, c.max_h), c.expected)
        << c.w << "x" << c.h << " into " << c.max_w << "x" << c.max_h;
  }
}

TEST(ScreenFitWithin, FrameIntervals) {
  // Whole microseconds, cut off and not rounded: 1,000,000 / 60 is 16,666.67 and gives 16,666.
  const std::pair<uint32_t, int64_t> cases[] = {
      {30, 33'333}, {60, 16'666}, {5, 200'000}, {120, 8'333}};
  for (const auto& [rate, us] : cases)
    EXPECT_EQ(kelmo_lib::screen::frame_interval(rate).count(), us) << rate;
}

// Collects what a video source receives.
struct SourceProbe {
  std::shared_ptr<media::VideoSource> source = media::VideoSource::create({1920, 1080}, true);
  std::mutex mutex;
  std::vector<media::VideoFrame> frames;
  // Declared last because its initialiser needs source, and because the callback uses mutex and
  // frames, which must exist before it is registered and outlive the handle.
  media::VideoSource::SinkHandle sink = source->add_sink([this](const media::VideoFrame& f) {
    std::lock_guard lock(mutex);
    frames.push_back(f);
  });
  // Returns a copy made under the lock, so tests can index the frames without holding it.
  std::vector<media::VideoFrame> taken() {
    std::lock_guard lock(mutex);
    return frames;
  }
};

TEST(ScreenCaptureFrame, EvenSizesScalingOnlyWithBothBounds) {
  struct Case {
    int32_t w, h;
    uint32_t req_w, req_h;
    std::optional<Size> pushed;
  };
  // A side below 2 pixels drops the frame, whereas fit_within would raise it to 2, more than the
  // capturer delivered. Sizes are signed here, so a negative one has to be turned away as well. As
  // in fit_within, one bound alone does not scale: 2560x1440 with 1280 and 0 stays as it is.
  const Case cases[] = {
      {1921, 1081, 0, 0, Size{1920, 1080}},
      {3, 3, 0, 0, Size{2, 2}},
      {2, 2, 0, 0, Size{2, 2}},
      {1, 500, 0, 0, std::nullopt},
      {500, 1, 0, 0, std::nullopt},
      {0, 0, 0, 0, std::nullopt},
      {-4, 4, 0, 0, std::nullopt},
      {2560, 1440, 1280, 720, Size{1280, 720}},
      {2561, 1441, 1280, 720, Size{1280, 720}},
      {2560, 1440, 1280, 0, Size{2560, 1440}},
      {2560, 1440, 0, 720, Size{2560, 1440}},
      {1280, 720, 1920, 1080, Size{1280, 720}},
      {1366, 768, 1280, 720, Size{1280, 720}},
  };
  for (const auto& c : cases) {
    SourceProbe probe;
    auto failed = std::make_shared<std::atomic<bool>>(false);
    CaptureContext context{Clock::now(), probe.source, failed, c.req_w, c.req_h};
    // Sizes of zero or less get a hand-made successful frame with 64 bytes of data, enough for
    // four rows of 16, so it is the size that gets the frame dropped and not a missing buffer.
    ScriptedFrame f = c.w > 0 && c.h > 0 ? solid_frame(c.w, c.h, 10, 20, 30)
                                         : ScriptedFrame{capture::CaptureResult::Status::Success,
                                                         c.w, c.h, 16, std::vector<uint8_t>(64)};
    kelmo_lib::screen::on_capture_frame(context, f.result());
    const auto frames = probe.taken();
    const std::string name = std::to_string(c.w) + "x" + std::to_string(c.h) + " into " +
                             std::to_string(c.req_w) + "x" + std::to_string(c.req_h);
    if (!c.pushed) {
      EXPECT_TRUE(frames.empty()) << name;
      continue;
    }
    ASSERT_EQ(frames.size(), 1u) << name;
    EXPECT_EQ(frames[0].buffer->width(), int(c.pushed->width)) << name;
    EXPECT_EQ(frames[0].buffer->height(), int(c.pushed->height)) << name;
    EXPECT_EQ(frames[0].rotation, media::VideoRotation::k0) << name;
    EXPECT_FALSE(failed->load()) << name;
  }
}

TEST(ScreenCaptureFrame, ConvertsWithTheFramesStrideInLimitedRange) {
  // The RGB colour put in and the Y, U and V values expected out. Red also catches swapped
  // channels: read as blue it would give about 41, 240, 110 instead of 82, 90, 240.
  struct Case {
    uint8_t r, g, b;
    uint8_t y, u, v;
  };
  // BT.601, limited range: black is 16, white 235.
  const Case cases[] = {
      {0, 0, 0, 16, 128, 128}, {255, 255, 255, 235, 128, 128}, {255, 0, 0, 82, 90, 240}};
  for (const auto& c : cases) {
    SourceProbe probe;
    CaptureContext context{Clock::now(), probe.source, std::make_shared<std::atomic<bool>>(false),
                           0, 0};
    // 7 × 5 pixels in rows of 40 bytes: padding beyond each row, and an odd column and row to drop.
    ScriptedFrame f = solid_frame(7, 5, c.r, c.g, c.b);
    // A row holds 7 × 4 = 28 bytes of pixels and 12 bytes of 0xEE. Code that stepped by width
    // instead of stride would take the filler for pixels and miss the expected colours.
    std::vector<uint8_t> padded(40 * 5, 0xEE);
    for (int row = 0; row < 5; ++row)
      std::copy_n(f.bytes.begin() + row * 28, 28, padded.begin() + row * 40);
    f.bytes = padded;
    f.stride = 40;
    kelmo_lib::screen::on_capture_frame(context, f.result());
    const auto frames = probe.taken();
    ASSERT_EQ(frames.size(), 1u);
    const auto& pic = *frames[0].buffer;
    ASSERT_EQ(pic.width(), 6);
    ASSERT_EQ(pic.height(), 4);
    // The loops below index each plane as one flat run, which is right only while the strides
    // equal the plane widths: 6 for Y, and 3 for U and V at half the size.
    EXPECT_EQ(pic.stride_y(), 6);
    EXPECT_EQ(pic.stride_u(), 3);
    EXPECT_EQ(pic.stride_v(), 3);
    // One step of tolerance leaves room for rounding: exact arithmetic gives about 81.5 for the Y
    // of red.
    for (int i = 0; i < 6 * 4; ++i) EXPECT_NEAR(pic.data_y()[i], c.y, 1) << int(c.r) << " " << i;
    for (int i = 0; i < 3 * 2; ++i) {
      EXPECT_NEAR(pic.data_u()[i], c.u, 1);
      EXPECT_NEAR(pic.data_v()[i], c.v, 1);
    }
  }
}

TEST(ScreenCaptureFrame, ErrorsAndShortBuffers) {
  using Status = capture::CaptureResult::Status;
  SourceProbe probe;
  auto failed = std::make_shared<std::atomic<bool>>(false);
  CaptureContext context{Clock::now(), probe.source, failed, 0, 0};

  kelmo_lib::screen::on_capture_frame(context,
                                      kelmo::testing::error_frame(Status::ErrorTemporary).result());
  EXPECT_FALSE(failed->load());
  // A buffer one byte short of its last row is not read.
  ScriptedFrame short_frame = solid_frame(64, 64, 1, 2, 3);
  // 64 × 64 × 4 is 16,384 bytes, so 16,383 remain and only the last pixel is incomplete. The whole
  // frame is dropped all the same.
  short_frame.bytes.resize(short_frame.bytes.size() - 1);
  kelmo_lib::screen::on_capture_frame(context, short_frame.result());
  EXPECT_TRUE(probe.taken().empty());

  // Has to come last, since the same flag serves all the steps and this error sets it. The
  // temporary error above had to leave it unset.
  kelmo_lib::screen::on_capture_frame(context,
                                      kelmo::testing::error_frame(Status::ErrorPermanent).result());
  EXPECT_TRUE(failed->load());
  EXPECT_TRUE(probe.taken().empty());
}

TEST(ScreenCaptureFrame, TimestampsCountFromTheStartInstant) {
  SourceProbe probe;
  const Clock::time_point start{};
  Clock::time_point now = start;
  // The last argument replaces the clock. It reads now by reference, so assigning to now in the
  // loop sets the time of the next frame.
  CaptureContext context{start, probe.source,       std::make_shared<std::atomic<bool>>(false), 0,
                         0,     [&] { return now; }};
  const auto frame = solid_frame(4, 4, 0, 0, 0);
  // Timestamps are cut to whole microseconds: 999 ns is still 0, and 1,500,000,999 ns becomes
  // 1,500,000.
  const std::pair<Clock::duration, int64_t> cases[] = {{0ns, 0},
                                                       {999ns, 0},
                                                       {1'000ns, 1},
                                                       {1'500'000'999ns, 1'500'000},
                                                       {2'000'001'999ns, 2'000'001}};
  for (const auto& [elapsed, us] : cases) {
    now = start + elapsed;
    kelmo_lib::screen::on_capture_frame(context, frame.result());
  }
  const auto frames = probe.taken();
  ASSERT_EQ(frames.size(), std::size(cases));
  for (size_t i = 0; i < frames.size(); ++i)
    EXPECT_EQ(frames[i].timestamp_us, cases[i].second) << i;
}

TEST(ScreenCaptureSource, FindsTheFirstWithTheId) {
  // The id 7 appears twice so that the test can tell the first match, "b", from the last.
  const std::vector<capture::Source> list = {{3, "a"}, {7, "b"}, {7, "c"}};
  auto found = kelmo_lib::screen::find_capture_source(list, 7);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->title, "b");
  EXPECT_FALSE(kelmo_lib::screen::find_capture_source(list, 8));
  EXPECT_FALSE(kelmo_lib::screen::find_capture_source({}, 0));
}

// A clock that moves only when the loop sleeps or a pump takes time.
struct FakeTime {
  // Starts at the clock's epoch, so the time since the epoch that at() returns is also the time
  // since the loop began.
  Clock::time_point now{};
  std::vector<int64_t> pumps_us;  // times of the pumps since the start
  std::vector<int64_t> sleeps_us;
  int64_t at() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  }
};

struct LoopRun {
  // Empty both after a successful start and when no report came, so it means something only
  // together with reported.
  std::optional<std::string> report_error;
  bool reported = false;
  int closed_calls = 0;
  bool stop_after = false;
};

// Runs capture_loop on this thread with the fake desktop and clock.
LoopRun run_loop(FakeDesktop& desktop, FakeTime& time, kelmo_lib::screen::SourceKind kind,
                 uint64_t id, uint32_t rate, std::shared_ptr<std::atomic<bool>> stop) {
  LoopRun run;
  kelmo_lib::screen::CaptureEnv env;
  env.create_capturer = desktop.factory();
  env.now = [&] { return time.now; };
  // Records the requested pause and moves the clock by it, without waiting. A loop that paces
  // itself for seconds therefore runs at once, with exact times.
  env.sleep = [&](Clock::duration d) {
    time.sleeps_us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
    time.now += d;
  };
  env.source_closed = [&](kelmo::platform::app::AppHandle, kelmo_lib::screen::StopFlag flag) {
    // Compares the shared pointers, not the values: the callback has to receive the very flag that
    // the share was started with.
    EXPECT_EQ(flag, stop);
    ++run.closed_calls;
  };
  kelmo_lib::screen::CaptureInputs inputs;
  // Taken before inputs is moved into the loop, because the promise goes with it.
  auto report = inputs.report.get_future();
  inputs.source = media::VideoSource::create({1920, 1080}, true);
  inputs.stop = stop;
  inputs.native_id = id;
  inputs.kind = kind;
  inputs.frame_rate = rate;
  kelmo_lib::screen::capture_loop(std::move(inputs), env);
  // The loop has already returned on this same thread, so a report is either there now or will
  // never come.
  if (report.wait_for(0s) == std::future_status::ready) {
    run.reported = true;
    auto r = report.get();
    if (!r) run.report_error = r.error();
  }
  run.stop_after = stop->load();
  return run;
}

TEST(ScreenCaptureLoop, PacesPumpsAndRestartsTheScheduleAfterASlowOne) {
  FakeDesktop desktop;
  desktop.sources[capture::Kind::Window] = {{9, "w", {solid_frame(4, 4, 0, 0, 0)}}};
  FakeTime time;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  desktop.on_pump = [&](uint64_t pump) {
    time.pumps_us.push_back(time.at());
    // Pumps are numbered from 0 and the interval is 33,333 µs. Pump 2 starts at 66,666 and ends at
    // 116,666, past the 99,999 at which the next was due. Pump 3 follows at once, and the schedule
    // restarts from it: 149,999, then 183,332. Keeping the old schedule would have put pump 4 at
    // 133,332.
    if (pump == 2) time.now += 50ms;  // a slow pump
    if (pump == 5) stop->store(true);
  };
  const auto run = run_loop(desktop, time, kelmo_lib::screen::SourceKind::Window, 9, 30, stop);
  EXPECT_TRUE(run.reported);
  EXPECT_FALSE(run.report_error);
  EXPECT_EQ(time.pumps_us, (std::vector<int64_t>{0, 33'333, 66'666, 116'666, 149'999, 183'332}));
  EXPECT_EQ(desktop.capturers_alive, 0);
  EXPECT_EQ(desktop.cursor_requested, 1);
  // The stop came from outside, so the loop ends without calling source_closed.
  EXPECT_EQ(run.closed_calls, 0);
}

TEST(ScreenCaptureLoop, StartReports) {
  struct Case {
    const char* name;
    bool capturer_missing;
    uint64_t id;
    std::optional<std::string> error;
    int pumps;
  };
  const Case cases[] = {
      {"no capturer", true, 9, "Screen capture isn’t available on this system.", 0},
      {"no such source", false, 10, "That screen or window is gone.", 0},
      {"found", false, 9, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    FakeDesktop desktop;
    desktop.sources[capture::Kind::Screen] = {{9, "s", {solid_frame(4, 4, 0, 0, 0)}}};
    desktop.missing[capture::Kind::Screen] = c.capturer_missing;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // Ends the successful case after one pump. The failing cases never pump, so nothing sets the
    // flag for them and the loop has to return by itself.
    desktop.on_pump = [&](uint64_t) { stop->store(true); };
    FakeTime time;
    const auto run = run_loop(desktop, time, kelmo_lib::screen::SourceKind::Screen, c.id, 30, stop);
    EXPECT_TRUE(run.reported) << c.name;
    EXPECT_EQ(run.report_error, c.error) << c.name;
    EXPECT_EQ(int(desktop.pumps), c.pumps) << c.name;
    EXPECT_EQ(desktop.capturers_alive, 0) << c.name;
  }
}

TEST(ScreenCaptureLoop, OnlyTheFirstToSetTheStopFlagEndsTheShare) {
  using Status = capture::CaptureResult::Status;
  struct Case {
    const char* name;
    bool stop_before_start;  // screen_start gave up waiting
    bool stop_during_pump;   // stop_share ran while the source failed
    int closed_calls;
  };
  // The loop calls source_closed only if it was the one to turn the flag from false to true. When
  // the source fails alone, the loop sets the flag and makes the call. When the flag is set in the
  // same pump as the failure, the loop finds it already true and stays silent.
  const Case cases[] = {
      {"source fails alone", false, false, 1},
      {"stopped while failing", false, true, 0},
      {"stopped before the first pump", true, false, 0},
  };
  for (const auto& c : cases) {
    FakeDesktop desktop;
    desktop.sources[capture::Kind::Window] = {
        {9, "w", {kelmo::testing::error_frame(Status::ErrorPermanent)}}};
    auto stop = std::make_shared<std::atomic<bool>>(c.stop_before_start);
    desktop.on_pump = [&](uint64_t) {
      if (c.stop_during_pump) stop->store(true);
    };
    FakeTime time;
    const auto run = run_loop(desktop, time, kelmo_lib::screen::SourceKind::Window, 9, 60, stop);
    // Holds even if the flag was set before the start: the loop still reports, and then leaves
    // without a pump.
    EXPECT_TRUE(run.reported) << c.name;
    EXPECT_EQ(run.closed_calls, c.closed_calls) << c.name;
    EXPECT_TRUE(run.stop_after) << c.name;
    EXPECT_EQ(int(desktop.pumps), c.stop_before_start ? 0 : 1) << c.name;
    EXPECT_EQ(desktop.capturers_alive, 0) << c.name;
  }
}

TEST(ScreenCaptureLoop, TemporaryErrorsKeepTheLoopGoing) {
  using Status = capture::CaptureResult::Status;
  FakeDesktop desktop;
  desktop.sources[capture::Kind::Window] = {
      {9,
       "w",
       {kelmo::testing::error_frame(Status::ErrorTemporary),
        kelmo::testing::error_frame(Status::ErrorTemporary), solid_frame(4, 4, 0, 0, 0)}}};
  auto stop = std::make_shared<std::atomic<bool>>(false);
  desktop.on_pump = [&](uint64_t pump) {
    // Pump 3 is the fourth, after both temporary errors and the good frame, so reaching it shows
    // that the errors did not end the loop.
    if (pump == 3) stop->store(true);
  };
  FakeTime time;
  const auto run = run_loop(desktop, time, kelmo_lib::screen::SourceKind::Window, 9, 5, stop);
  EXPECT_EQ(int(desktop.pumps), 4);
  EXPECT_EQ(run.closed_calls, 0);
  // At 5 frames a second the interval is 200,000 µs, and since the pumps take no time here, all of
  // it is slept. Failed pumps are paced like good ones, without a quick retry. The fourth sleep
  // follows the pump that set the flag, as the loop sleeps before it looks at the flag again.
  EXPECT_EQ(time.sleeps_us, (std::vector<int64_t>{200'000, 200'000, 200'000, 200'000}));
}

}  // namespace
