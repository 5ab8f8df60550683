// Screen-share publishing cost and delay: 1920×1080 at 30 frames per second, 6 Mbit/s, VP9,
// through the LiveKit room client to the test LiveKit peer, which decodes the frames and reads
// the time stamped into each: fed with synthetic frames, and fed by a share's capture thread
// grabbing an X screen (a private Xvfb) where a painter keeps the stamp current. Also the
// per-frame pixel work of the capture path.
//
//   kelmo_livekit_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture/capturer.hpp"
#include "platform/livekit/room.hpp"
#include "platform/media/i420_buffer.hpp"
#include "screen/capture.hpp"
#include "screen/share.hpp"
#include "support/livekit_pattern.hpp"
#include "support/livekit_peer.hpp"
#include "support/x11_desktop.hpp"

namespace {

using namespace std::chrono_literals;
using kelmo::platform::capture::Kind;
using kelmo::platform::livekit::LocalVideoTrack;
using kelmo::platform::livekit::Room;
using kelmo::platform::media::I420Buffer;
using kelmo::platform::media::VideoSource;
using kelmo::testing::FramePump;
using kelmo::testing::LivekitPeer;

// User plus system time of this whole process, all threads included, in seconds since it started;
// only the difference of two calls means anything here. Child processes are not counted.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

constexpr int kWidth = 1920, kHeight = 1080, kFps = 30;

// What feeds the published source during one iteration.
class Feed {
 public:
  virtual ~Feed() = default;
  // The measured span begins.
  virtual void begin() {}
  // CPU seconds since begin() that were not the client's (making test pictures).
  virtual double foreign_cpu_seconds() const { return 0; }
  // Figures of its own over the measured span of `wall` seconds.
  virtual void add_counters(benchmark::State&, double /*wall*/) const {}
};

// Synthetic pictures pushed straight into the source.
class PatternFeed : public Feed {
 public:
  explicit PatternFeed(std::shared_ptr<VideoSource> source)
      : pump_(std::move(source), kWidth, kHeight, kFps) {}
  void begin() override { cpu0_ = pump_.cpu_seconds(); }
  double foreign_cpu_seconds() const override { return pump_.cpu_seconds() - cpu0_; }
  void add_counters(benchmark::State& state, double wall) const override {
    state.counters["pattern_cpu_s_per_s"] = foreign_cpu_seconds() / wall;
  }

 private:
  FramePump pump_;
  double cpu0_ = 0;
};

// CPU seconds a thread of this process has used.
double thread_cpu_seconds(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i) {
    if (i >= 14) ticks += std::stod(field);  // utime, stime
  }
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

// The newest thread of this process with that name, or -1.
pid_t newest_thread_named(const std::string& name) {
  pid_t found = -1;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) found = std::max(found, pid_t(std::stol(task.path().filename().string())));
  }
  return found;
}

// A share's capture thread on the screen of a private Xvfb, where a painter of its own process
// keeps the stamp current and stripes moving. A sink reads the stamp back as each frame is pushed,
// so the delay splits into paint-to-push and push-to-decode.
class ScreenFeed : public Feed {
 public:
  static std::unique_ptr<ScreenFeed> start(std::shared_ptr<VideoSource> source, std::string& why) {
    static std::optional<kelmo::testing::x11::Desktop> desktop;
    static std::optional<kelmo::testing::Child> painter;
    if (!desktop) {
      desktop = kelmo::testing::x11::Desktop::start(
          std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24", why, false);
      if (!desktop) return nullptr;
      ::setenv("DISPLAY", desktop->display.c_str(), 1);
      ::unsetenv("WAYLAND_DISPLAY");
      ::setenv("XDG_SESSION_TYPE", "x11", 1);
      painter = kelmo::testing::Child::spawn(
          {KELMO_PAINT_WINDOW, "--override", "--stamp", "--geometry", "1920x1080+0+0"},
          {"DISPLAY=" + desktop->display});
      auto line = painter ? painter->read_line() : std::nullopt;
      if (!line || line->rfind("window ", 0) != 0) {
        why = "the painter did not show its window";
        desktop.reset();
        return nullptr;
      }
    }
    auto capturer = kelmo::platform::capture::create_capturer(Kind::Screen, {false});
    auto screens = capturer ? capturer->sources() : std::vector<kelmo::platform::capture::Source>{};
    if (screens.empty()) {
      why = "no X11 screen to capture";
      return nullptr;
    }
    auto feed = std::unique_ptr<ScreenFeed>(new ScreenFeed);
    feed->sink_ = source->add_sink([f = feed.get()](const kelmo::platform::media::VideoFrame& v) {
      if (auto stamp = kelmo::testing::read_stamp(*v.buffer)) f->record_age(*stamp);
    });
    kelmo_lib::screen::CaptureInputs inputs;
    auto report = inputs.report.get_future();
    inputs.source = std::move(source);
    inputs.stop = feed->stop_;
    inputs.native_id = screens[0].id;
    inputs.kind = kelmo_lib::screen::SourceKind::Screen;
    inputs.frame_rate = kFps;
    if (auto started = kelmo_lib::screen::start_capture_thread(std::move(inputs), {}); !started) {
      why = started.error();
      return nullptr;
    }
    if (auto r = report.get(); !r) {
      why = r.error();
      return nullptr;
    }
    feed->thread_ = newest_thread_named("kelmo-screen");
    return feed;
  }
  ~ScreenFeed() override {
    stop_->store(true);
    std::this_thread::sleep_for(100ms);  // the detached thread sees its flag within one interval
  }
  void begin() override {
    cpu0_ = thread_cpu_seconds(thread_);
    std::lock_guard lock(mutex_);
    ages_ms_.clear();
  }
  void add_counters(benchmark::State& state, double wall) const override {
    state.counters["capture_thread_cpu_s_per_s"] = (thread_cpu_seconds(thread_) - cpu0_) / wall;
    std::lock_guard lock(mutex_);
    auto ages = ages_ms_;
    std::sort(ages.begin(), ages.end());
    auto pick = [&](double q) {
      return ages.empty() ? -1.0 : double(ages[std::min(ages.size() - 1, size_t(q * ages.size()))]);
    };
    state.counters["paint_to_push_p50_ms"] = pick(0.5);
    state.counters["paint_to_push_p95_ms"] = pick(0.95);
  }

 private:
  ScreenFeed() = default;
  void record_age(int64_t stamp_ms) {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    std::lock_guard lock(mutex_);
    ages_ms_.push_back(now - stamp_ms);
  }

  kelmo_lib::screen::StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
  pid_t thread_ = -1;
  double cpu0_ = 0;
  mutable std::mutex mutex_;
  std::vector<int64_t> ages_ms_;  // guarded by mutex_
  VideoSource::SinkHandle sink_;  // last: removed first, before what it records into
};

using StartFeed =
    std::function<std::unique_ptr<Feed>(std::shared_ptr<VideoSource>, std::string& why)>;

// One iteration: join, publish with a share's settings, stream for the measured span, leave.
void measure_share(benchmark::State& state, const StartFeed& start_feed) {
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
    auto connection = Room::connect((*peer)->url(), (*peer)->token("bench", "bench"),
                                    kelmo_lib::screen::share_room_options());
    if (!connection) {
      state.SkipWithError(connection.error().c_str());
      return;
    }
    std::string why;
    auto feed = start_feed(source, why);
    if (!feed) {
      state.SkipWithError(why.c_str());
      return;
    }
    kelmo_lib::screen::ShareSettings settings;
    settings.frame_rate = kFps;
    settings.max_bitrate = kBitrate;
    auto published = connection->room->local_participant().publish_track(
        LocalVideoTrack::create(kelmo_lib::screen::kTrackName, source),
        kelmo_lib::screen::share_publish_options(settings));
    if (!published) {
      state.SkipWithError(published.error().c_str());
      return;
    }
    std::this_thread::sleep_for(3s);  // past the first key frame and rate control's start

    feed->begin();
    const double cpu0 = process_cpu_seconds();
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(measured);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double cpu = process_cpu_seconds() - cpu0;
    const double foreign = feed->foreign_cpu_seconds();
    const auto seen = (*peer)->participant("bench", static_cast<int>(wall * 1000));
    connection->room->close();
    feed->add_counters(state, wall);
    feed.reset();

    const auto& track = seen["tracks"][0];
    state.counters["client_cpu_s_per_s"] = (cpu - foreign) / wall;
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

// Synthetic frames pushed into the source: the publishing path alone.
void BM_ScreenShare1080p30(benchmark::State& state) {
  measure_share(state, [](std::shared_ptr<VideoSource> source, std::string&) {
    return std::make_unique<PatternFeed>(std::move(source));
  });
}
BENCHMARK(BM_ScreenShare1080p30)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The same share fed by the capture thread grabbing a 1920×1080 X screen: what capture adds.
void BM_CapturedScreenShare1080p30(benchmark::State& state) {
  measure_share(state, [](std::shared_ptr<VideoSource> source, std::string& why) {
    return ScreenFeed::start(std::move(source), why);
  });
}
BENCHMARK(BM_CapturedScreenShare1080p30)
    ->Arg(10)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The capture path's conversion of one 1920×1080 BGRA frame into I420.
void BM_ArgbToI420_1080p(benchmark::State& state) {
  constexpr int w = 1920, h = 1080;
  std::vector<uint8_t> argb(static_cast<size_t>(w) * h * 4);
  // Each byte is bits 24 to 31 of the product: 0, 158, 60 for the first three. The picture varies
  // from pixel to pixel yet is the same in every run.
  for (size_t i = 0; i < argb.size(); ++i) argb[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
  auto out = I420Buffer::create(w, h);
  for (auto _ : state) {
    // The stride is in bytes, 7680 for a row of 1920 pixels. The output buffer is reused, so its
    // allocation stays outside the timing.
    kelmo::platform::media::convert_argb_to_i420(argb.data(), w * 4, w, h, *out);
    benchmark::DoNotOptimize(out->data_y());
  }
  // One item is one frame, so items per second reads as frames per second.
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
