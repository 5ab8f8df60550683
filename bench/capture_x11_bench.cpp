// Per-frame cost of grabbing a 2560×1440 screen on a private Xvfb: through the X11 capturer
// (without and with the pointer drawn in) next to a bare MIT-SHM grab of the same rectangle.
// Figures only; run build/bench/kelmo_capture_bench.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <memory>

#include "support/x11_desktop.hpp"
#include "capture_x11_grab.hpp"
#include "platform/capture/backends.hpp"

namespace {

using namespace kelmo::platform::capture;

constexpr int kWidth = 2560, kHeight = 1440;

// One X server for the whole run (ended at exit); DISPLAY points at it.
kelmo::testing::x11::Desktop& desktop() {
  static kelmo::testing::x11::Desktop d = [] {
    std::string why;
    auto started = kelmo::testing::x11::Desktop::start(
        std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24", why, false);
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

void BM_CapturerScreenFrame(benchmark::State& state) {
  desktop();
  auto capturer = create_x11_capturer(Kind::Screen, {state.range(0) != 0});
  auto sources = capturer ? capturer->sources() : std::vector<Source>{};
  if (sources.empty() || !capturer->select_source(sources[0].id)) {
    state.SkipWithError("no X11 screen capturer");
    return;
  }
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

void BM_BareShmGrab(benchmark::State& state) {
  std::string why;
  auto grab = capture_bench::BareShmGrab::open(desktop().display, 0, 0, kWidth, kHeight, why);
  if (!grab) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    if (!grab->grab()) {
      state.SkipWithError("grab failed");
      break;
    }
  }
  set_frame_counters(state);
}
BENCHMARK(BM_BareShmGrab)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
