// Per-frame cost of the capture path's pixel work for a 2560×1440 screen shared at 1280×720:
// on_capture_frame (checks, conversion, scaling, timestamp, push into a source with one sink)
// next to the bare conversion and scaling it is built on.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/media/i420_buffer.hpp"
#include "platform/media/video_source.hpp"
#include "screen/capture.hpp"

namespace {

namespace capture = kelmo::platform::capture;
namespace media = kelmo::platform::media;

constexpr int kWidth = 2560;
constexpr int kHeight = 1440;

// A screen-like picture: gradients with sharp edges, so that neither step meets a flat plane.
std::vector<uint8_t> screen_pixels() {
  std::vector<uint8_t> bgra(size_t(kWidth) * kHeight * 4);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = &bgra[(size_t(y) * kWidth + x) * 4];
      p[0] = uint8_t(x);
      p[1] = uint8_t(y);
      p[2] = uint8_t((x / 64 + y / 64) % 2 ? 230 : 20);
      p[3] = 255;
    }
  return bgra;
}

void BM_OnCaptureFrame_1440pTo720p(benchmark::State& state) {
  const auto bgra = screen_pixels();
  auto source = media::VideoSource::create({1280, 720}, true);
  std::atomic<int64_t> pushed{0};
  auto sink = source->add_sink([&](const media::VideoFrame& f) {
    if (f.buffer->width() == 1280) ++pushed;
  });
  kelmo_lib::screen::CaptureContext context{kelmo_lib::screen::Clock::now(), source,
                                            std::make_shared<std::atomic<bool>>(false), 1280, 720};
  capture::CaptureResult result;
  result.status = capture::CaptureResult::Status::Success;
  result.frame = {kWidth, kHeight, kWidth * 4, bgra.data(), bgra.size()};
  for (auto _ : state) kelmo_lib::screen::on_capture_frame(context, result);
  if (pushed != int64_t(state.iterations()))
    state.SkipWithError("frames were not pushed at 1280×720");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnCaptureFrame_1440pTo720p)->Unit(benchmark::kMillisecond);

void BM_BareConvertAndScale_1440pTo720p(benchmark::State& state) {
  const auto bgra = screen_pixels();
  for (auto _ : state) {
    auto full = media::I420Buffer::create(kWidth, kHeight, kWidth, kWidth / 2, kWidth / 2);
    media::convert_argb_to_i420(bgra.data(), kWidth * 4, kWidth, kHeight, *full);
    auto scaled = full->scale(1280, 720);
    benchmark::DoNotOptimize(scaled->data_y());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareConvertAndScale_1440pTo720p)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
