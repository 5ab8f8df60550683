// Screen capture on a private Xvfb with openbox. Per-frame cost of a 2560×1440 screen: the X11
// capturer's grab (without and with the pointer drawn in) next to a bare MIT-SHM grab of the same
// rectangle; the share's whole path into a 1280×720 picture (grab, on_capture_frame's conversion
// and scaling) next to the bare grab plus the same libyuv conversion and scaling. Then the
// picker's listing with thumbnails of ten windows that each have a frame at once.
// Figures only; run build/bench/kelmo_capture_bench.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <vector>

#include "capture_x11_grab.hpp"
#include "platform/capture/backends.hpp"
#include "platform/media/i420_buffer.hpp"
#include "platform/media/video_source.hpp"
#include "screen/capture.hpp"
#include "screen/sources.hpp"
#include "support/x11_desktop.hpp"

namespace {

using namespace kelmo::platform::capture;

namespace media = kelmo::platform::media;

constexpr int kWidth = 2560, kHeight = 1440;
constexpr int kSharedWidth = 1280, kSharedHeight = 720;

// One X server with a window manager for the whole run (ended at exit); DISPLAY points at it.
kelmo::testing::x11::Desktop& desktop() {
  static kelmo::testing::x11::Desktop d = [] {
    std::string why;
    auto started = kelmo::testing::x11::Desktop::start(
        std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24", why);
    if (!started) {
      std::cerr << "cannot start the X server: " << why << "\n";
      std::exit(1);
    }
    ::setenv("DISPLAY", started->display.c_str(), 1);
    return std::move(*started);
  }();
  return d;
}

void set_frame_counters(benchmark::State& state) {
  state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 4);
  state.counters["frames/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The X11 capturer of the whole screen, the pointer drawn when the benchmark's argument is 1;
// null (the benchmark marked failed) when there is none.
std::unique_ptr<Capturer> screen_capturer(benchmark::State& state) {
  desktop();
  auto capturer = create_x11_capturer(Kind::Screen, {state.range(0) != 0});
  auto sources = capturer ? capturer->sources() : std::vector<Source>{};
  if (sources.empty() || !capturer->select_source(sources[0].id)) {
    state.SkipWithError("no X11 screen capturer");
    return nullptr;
  }
  return capturer;
}

void BM_CapturerScreenFrame(benchmark::State& state) {
  auto capturer = screen_capturer(state);
  if (!capturer) return;
  int64_t bad = 0;
  capturer->start([&](const CaptureResult& r) {
    if (r.status != CaptureResult::Status::Success || r.frame.width != kWidth) ++bad;
    benchmark::DoNotOptimize(r.frame.data);
  });
  for (auto _ : state) capturer->capture_frame();
  if (bad) state.SkipWithError("frames failed");
  set_frame_counters(state);
}
BENCHMARK(BM_CapturerScreenFrame)
    ->ArgName("pointer")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The floor: a bare MIT-SHM grab; with the argument 1 also libyuv's conversion and scaling into
// 1280×720, the floor under the share's frame path.
void BM_BareShmGrab(benchmark::State& state) {
  const bool convert = state.range(0) != 0;
  std::string why;
  auto grab = capture_bench::BareShmGrab::open(desktop().display, 0, 0, kWidth, kHeight, why);
  if (!grab) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    const uint8_t* pixels = grab->grab();
    if (!pixels) {
      state.SkipWithError("grab failed");
      break;
    }
    if (!convert) continue;
    auto full = media::I420Buffer::create(kWidth, kHeight, kWidth, kWidth / 2, kWidth / 2);
    media::convert_argb_to_i420(pixels, kWidth * 4, kWidth, kHeight, *full);
    auto scaled = full->scale(kSharedWidth, kSharedHeight);
    benchmark::DoNotOptimize(scaled->data_y());
  }
  set_frame_counters(state);
}
BENCHMARK(BM_BareShmGrab)
    ->ArgName("convert")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A share's frame path: one pump of the screen capturer whose callback is on_capture_frame,
// converting into I420, scaling to 1280×720 and pushing into a video source with one sink.
void BM_SharePath_1440pTo720p(benchmark::State& state) {
  auto capturer = screen_capturer(state);
  if (!capturer) return;
  auto source = media::VideoSource::create({kSharedWidth, kSharedHeight}, true);
  std::atomic<int64_t> pushed{0};
  auto sink = source->add_sink([&](const media::VideoFrame& f) {
    if (f.buffer->width() == kSharedWidth && f.buffer->height() == kSharedHeight) ++pushed;
  });
  const kelmo_lib::screen::CaptureContext context{kelmo_lib::screen::Clock::now(), source,
                                                  std::make_shared<std::atomic<bool>>(false),
                                                  kSharedWidth, kSharedHeight};
  capturer->start([&](const CaptureResult& r) { kelmo_lib::screen::on_capture_frame(context, r); });
  for (auto _ : state) capturer->capture_frame();
  if (pushed != int64_t(state.iterations()))
    state.SkipWithError("frames were not pushed at 1280×720");
  set_frame_counters(state);
}
BENCHMARK(BM_SharePath_1440pTo720p)
    ->ArgName("pointer")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// screen_sources with thumbnails: the screen and ten managed windows of one colour each.
void BM_ListSourcesWithThumbnails_10Windows(benchmark::State& state) {
  static kelmo::testing::x11::Client client(desktop().display);
  static const std::vector<xcb_window_t> windows = [] {
    std::vector<xcb_window_t> made;
    for (int i = 0; i < 10; ++i)
      made.push_back(client.create(int16_t(40 + 200 * i), int16_t(40 + 60 * i), 640, 400,
                                   0x203040u + 0x101010u * uint32_t(i),
                                   "Window " + std::to_string(i + 1)));
    return made;
  }();
  size_t with_thumbs = 0;
  for (auto _ : state) {
    auto listed = kelmo_lib::screen::list_sources(true);
    with_thumbs = 0;
    for (const auto& s : listed) with_thumbs += s.thumb.has_value();
  }
  if (with_thumbs != windows.size() + 1) state.SkipWithError("not every source had a thumbnail");
  state.counters["sources"] = double(with_thumbs);
}
BENCHMARK(BM_ListSourcesWithThumbnails_10Windows)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
