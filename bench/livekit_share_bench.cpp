// Screen-share publishing cost and delay: 1920×1080 at 30 frames per second, 6 Mbit/s, VP9,
// through the LiveKit room client to the test LiveKit peer, which decodes the frames and reads
// the push time stamped into each. Also the per-frame pixel work of the capture path.
//
//   kelmo_livekit_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/livekit/room.hpp"
#include "platform/media/i420_buffer.hpp"
#include "support/livekit_pattern.hpp"
#include "support/livekit_peer.hpp"

namespace {

using namespace std::chrono_literals;
using kelmo::platform::livekit::LocalVideoTrack;
using kelmo::platform::livekit::Room;
using kelmo::platform::livekit::RoomOptions;
using kelmo::platform::livekit::TrackPublishOptions;
using kelmo::platform::livekit::TrackSource;
using kelmo::platform::livekit::VideoCodec;
using kelmo::platform::livekit::VideoEncoding;
using kelmo::platform::media::I420Buffer;
using kelmo::platform::media::VideoSource;
using kelmo::testing::FramePump;
using kelmo::testing::LivekitPeer;

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

// One iteration: join, publish, stream for the measured span, leave.
void BM_ScreenShare1080p30(benchmark::State& state) {
  constexpr int kWidth = 1920, kHeight = 1080, kFps = 30;
  constexpr uint64_t kBitrate = 6'000'000;
  const auto measured = std::chrono::seconds(state.range(0));
  if (!LivekitPeer::find_node()) {
    state.SkipWithError("node is not installed: the LiveKit test peer cannot run");
    return;
  }
  if (auto deps = LivekitPeer::ensure_dependencies(); !deps) {
    state.SkipWithError(deps.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto peer = LivekitPeer::start({});
    if (!peer) {
      state.SkipWithError(peer.error().c_str());
      return;
    }
    auto source = VideoSource::create({kWidth, kHeight}, true);
    RoomOptions room_options;
    room_options.auto_subscribe = false;
    auto connection = Room::connect((*peer)->url(), (*peer)->token("bench", "bench"), room_options);
    if (!connection) {
      state.SkipWithError(connection.error().c_str());
      return;
    }
    FramePump pump(source, kWidth, kHeight, kFps);
    TrackPublishOptions options;
    options.video_encoding = VideoEncoding{kBitrate, static_cast<double>(kFps)};
    options.video_codec = VideoCodec::VP9;
    options.simulcast = false;
    options.source = TrackSource::ScreenShare;
    auto published = connection->room->local_participant().publish_track(
        LocalVideoTrack::create("screen", source), options);
    if (!published) {
      state.SkipWithError(published.error().c_str());
      return;
    }
    std::this_thread::sleep_for(3s);  // past the first key frame and rate control's start

    const double cpu0 = process_cpu_seconds();
    const double pump0 = pump.cpu_seconds();
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(measured);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double cpu = process_cpu_seconds() - cpu0;
    const double pump_cpu = pump.cpu_seconds() - pump0;
    const auto seen = (*peer)->participant("bench", static_cast<int>(wall * 1000));
    connection->room->close();
    pump.stop();

    const auto& track = seen["tracks"][0];
    state.counters["client_cpu_s_per_s"] = (cpu - pump_cpu) / wall;
    state.counters["pattern_cpu_s_per_s"] = pump_cpu / wall;
    state.counters["decoded_fps"] = track.value("fps", 0.0);
    state.counters["bitrate_Mbps"] =
        track["bitrate"].is_number() ? track["bitrate"].get<double>() / 1e6 : 0;
    const auto& latency = track["latency"];
    state.counters["delay_p50_ms"] = latency["p50"].is_number() ? latency["p50"].get<double>() : -1;
    state.counters["delay_p95_ms"] = latency["p95"].is_number() ? latency["p95"].get<double>() : -1;
    state.counters["delay_max_ms"] = latency["max"].is_number() ? latency["max"].get<double>() : -1;
    state.counters["stamped_frames"] = latency.value("count", 0);
    state.counters["decoded_width"] = track.value("decodedWidth", 0);
    state.counters["decoded_height"] = track.value("decodedHeight", 0);
  }
}
BENCHMARK(BM_ScreenShare1080p30)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The capture path's conversion of one 1920×1080 BGRA frame into I420.
void BM_ArgbToI420_1080p(benchmark::State& state) {
  constexpr int w = 1920, h = 1080;
  std::vector<uint8_t> argb(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < argb.size(); ++i) argb[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
  auto out = I420Buffer::create(w, h);
  for (auto _ : state) {
    kelmo::platform::media::convert_argb_to_i420(argb.data(), w * 4, w, h, *out);
    benchmark::DoNotOptimize(out->data_y());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ArgbToI420_1080p)->Unit(benchmark::kMicrosecond);

// Scaling a 2560×1440 picture into 1920×1080 (a larger screen shared at 1080p).
void BM_ScaleI420_1440pTo1080p(benchmark::State& state) {
  kelmo::testing::TestPattern pattern(2560, 1440);
  auto in = pattern.frame(1, 0);
  for (auto _ : state) {
    auto out = in->scale(1920, 1080);
    benchmark::DoNotOptimize(out->data_y());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScaleI420_1440pTo1080p)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
