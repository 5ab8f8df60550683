// Drives screen sharing as the page would, one share after another in this one process (so the
// capturers' kept restore token applies): screen_start on the real desktop capturer and the real
// LiveKit room client, publishing into the test LiveKit peer, which this probe starts. Only the
// page is stood in for: the status events it would get are recorded. Prints what happened.
//
//   screen_portal_share_probe [--before INPUT] [--list thumbs|plain] SHARE...
//   SHARE: --share INPUT|- [--source ID] [--bounds W,H] [--end stop|wait|keep|kill:PID]
// INPUT (see capture_portal_input.hpp) is typed during that share, once the dialog is up; --before
// is typed before the first share. A share ends with screen_stop once the peer decodes it
// ("stop"), by itself ("wait": nothing is asked of the peer), by the next share's start ("keep"),
// or by SIGTERM to PID once the peer decodes it ("kill:PID"); the source id is "screen:0" unless
// given. --list first prints "sources JSON", the picker's listing. Per share N it prints:
//   answer N null | answer N error TEXT
//   peer N W H R,G,B SIZES FRAMES FPS   what the peer decoded of the track "screen" over a
//                                       second (or "peer N none" and what the peer knows)
//   captured N W H                      the capturer's newest frame size (or "captured N none")
//   event N DETAIL                      each status event the page got during the share
//   left N STATE                        the peer's state of the participant once the share
//                                       ended (not for "keep")

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture_portal_input.hpp"
#include "support/livekit_peer.hpp"
#include "platform/capture/capturer.hpp"
#include "platform/json/value.hpp"
#include "screen/share.hpp"
#include "screen/sources.hpp"
#include "screen/state.hpp"
#include "support/fake_app.hpp"

namespace {

using namespace std::chrono_literals;
namespace capture = kelmo::platform::capture;
namespace json = kelmo::platform::json;
using Clock = std::chrono::steady_clock;
using kelmo::platform::runtime::Runtime;
using kelmo::platform::runtime::Task;
using kelmo_lib::screen::Answer;

// The newest frame size the capturers reported, seen from the capture thread's callback.
struct Seen {
  std::mutex mutex;
  int32_t width = 0;
  int32_t height = 0;
};

// The real capturer, with its frames' sizes noted on the way to the share's frame callback.
class NotingCapturer final : public capture::Capturer {
 public:
  NotingCapturer(std::unique_ptr<capture::Capturer> inner, std::shared_ptr<Seen> seen)
      : inner_(std::move(inner)), seen_(std::move(seen)) {}
  std::vector<capture::Source> sources() override { return inner_->sources(); }
  bool select_source(uint64_t id) override { return inner_->select_source(id); }
  void start(capture::FrameCallback callback) override {
    inner_->start([callback = std::move(callback), seen = seen_](const capture::CaptureResult& r) {
      if (r.status == capture::CaptureResult::Status::Success) {
        std::lock_guard lock(seen->mutex);
        seen->width = r.frame.width;
        seen->height = r.frame.height;
      }
      callback(r);
    });
  }
  void capture_frame() override { inner_->capture_frame(); }

 private:
  std::unique_ptr<capture::Capturer> inner_;
  std::shared_ptr<Seen> seen_;
};

struct Share {
  std::string keys;  // typed during the share; empty: none
  uint32_t width = 0, height = 0;
  std::string end = "stop";
  std::string source = "screen:0";  // the one source the portal's capturer lists
};

const std::string kEventHead =
    "window.dispatchEvent(new CustomEvent('kelmo-desktop-screen', { detail: ";

class Probe {
 public:
  explicit Probe(kelmo::testing::LivekitPeer& peer) : peer_(peer) {
    app_.backend->states().manage(std::make_shared<kelmo_lib::screen::ScreenState>());
  }
  ~Probe() { runtime_.shutdown(); }

  void run(const Share& share, int n) {
    seen_ = std::make_shared<Seen>();
    const std::string identity = "wayland-share-" + std::to_string(n);
    kelmo_lib::screen::ShareOptions opts;
    opts.sourceId = share.source;
    opts.url = peer_.url();
    opts.token = peer_.token(identity, "wayland");
    opts.fps = 30;
    if (share.width) opts.width = share.width;
    if (share.height) opts.height = share.height;

    std::thread typist;
    if (!share.keys.empty())
      typist = std::thread([keys = share.keys] { kelmo::testing::type_later(keys, 2500); });
    const Answer answer = call([&]() -> Task<Answer> {
      co_return co_await kelmo_lib::screen::screen_start(runtime_, app_.handle, opts, env());
    });
    std::printf(
        "answer %d %s\n", n,
        answer ? json::write_compact(*answer).c_str() : ("error " + answer.error()).c_str());
    std::fflush(stdout);

    if (answer && share.end != "wait") {
      report_peer(identity, n);
      if (share.end == "stop") {
        call([&]() -> Task<Answer> {
          co_return co_await kelmo_lib::screen::screen_stop(runtime_, app_.handle);
        });
      } else if (share.end.rfind("kill:", 0) == 0) {
        kill(std::stoi(share.end.substr(5)), SIGTERM);
      }
    }
    if (typist.joinable()) typist.join();
    const bool kept = share.end == "keep";
    if (answer && !kept) {
      // A live share ends with one event with live false; wait for it.
      const auto until = Clock::now() + 30s;
      while (!ended_since_mark() && Clock::now() < until) std::this_thread::sleep_for(50ms);
    }
    {
      std::lock_guard lock(seen_->mutex);
      if (seen_->width)
        std::printf("captured %d %d %d\n", n, seen_->width, seen_->height);
      else
        std::printf("captured %d none\n", n);
    }
    for (const auto& event : take_events()) std::printf("event %d %s\n", n, event.c_str());
    if (answer && !kept) {
      const auto left = peer_.wait_for(
          identity, [](const nlohmann::json& p) { return p.value("state", "") != "joined"; }, 10s);
      std::printf("left %d %s\n", n,
                  left.is_object() ? left.value("state", "?").c_str() : "unknown");
    }
    std::fflush(stdout);
  }

 private:
  kelmo_lib::screen::ScreenEnv env() {
    kelmo_lib::screen::ScreenEnv e;
    e.capture.create_capturer =
        [seen = seen_](
            capture::Kind kind,
            const capture::CaptureOptions& options) -> std::unique_ptr<capture::Capturer> {
      auto inner = capture::create_capturer(kind, options);
      if (!inner) return nullptr;
      return std::make_unique<NotingCapturer>(std::move(inner), seen);
    };
    return e;
  }

  template <class F>
  Answer call(F make) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    runtime_.spawn([promise, make = std::move(make)]() mutable -> Task<> {
      promise->set_value(co_await make());
    });
    if (future.wait_for(60s) != std::future_status::ready)
      return kelmo::unexpected(std::string("no answer within 60 s"));
    return future.get();
  }

  // What the peer decoded of the track "screen" over a second, once it has decoded a steady
  // picture for a second and two more have passed; within 30 s (the dialog is answered meanwhile).
  void report_peer(const std::string& identity, int n) {
    auto screen_track = [](const nlohmann::json& p) -> nlohmann::json {
      for (const auto& t : p.value("tracks", nlohmann::json::array()))
        if (t.value("name", "") == kelmo_lib::screen::kTrackName) return t;
      return nullptr;
    };
    auto steady = [&](const nlohmann::json& p) {
      const auto t = screen_track(p);
      return t.is_object() && t.value("framesInWindow", 0) >= 10 &&
             t["sizesInWindow"].size() == 1 && t["centre"].is_array();
    };
    auto state = peer_.wait_for(identity, steady, 30s, 1000);
    if (state.is_object() && steady(state)) {
      std::this_thread::sleep_for(2s);
      state = peer_.participant(identity, 1000);
    }
    const auto t = state.is_object() ? screen_track(state) : nlohmann::json(nullptr);
    if (!t.is_object() || !t["centre"].is_array()) {
      std::printf("peer %d none %s\n", n, state.dump().c_str());
      return;
    }
    const auto& c = t["centre"];
    std::printf("peer %d %d %d %d,%d,%d %s %d %.1f\n", n, t.value("decodedWidth", 0),
                t.value("decodedHeight", 0), c[0].get<int>(), c[1].get<int>(), c[2].get<int>(),
                t["sizesInWindow"].dump().c_str(), t.value("framesTotal", 0), t.value("fps", 0.0));
    std::fflush(stdout);
  }

  // Whether, since the last take, a share went live and the newest event ended one.
  bool ended_since_mark() {
    const auto scripts = app_.backend->main()->scripts();
    return scripts.size() >= taken_ + 2 &&
           scripts.back().find(R"({"live":false,)") != std::string::npos;
  }
  // The details of the events since the last take.
  std::vector<std::string> take_events() {
    const auto scripts = app_.backend->main()->scripts();
    std::vector<std::string> out;
    for (size_t i = taken_; i < scripts.size(); ++i) {
      const std::string& s = scripts[i];
      const bool event = s.rfind(kEventHead, 0) == 0 && s.size() > kEventHead.size() + 4;
      out.push_back(event ? s.substr(kEventHead.size(), s.size() - kEventHead.size() - 4)
                          : "unexpected script: " + s);
    }
    taken_ = scripts.size();
    return out;
  }

  kelmo::testing::LivekitPeer& peer_;
  kelmo::testing::FakeApp app_;
  Runtime runtime_{{2, 8}};
  std::shared_ptr<Seen> seen_;
  size_t taken_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string before;
  std::vector<Share> shares;
  std::optional<bool> list;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const std::string value = i + 1 < argc ? argv[++i] : "";
    if (a == "--before") {
      before = value;
    } else if (a == "--share") {
      shares.push_back(Share{value == "-" ? "" : value});
    } else if (a == "--bounds" && !shares.empty()) {
      if (std::sscanf(value.c_str(), "%u,%u", &shares.back().width, &shares.back().height) != 2)
        return 2;
    } else if (a == "--end" && !shares.empty()) {
      shares.back().end = value;
    } else if (a == "--source" && !shares.empty()) {
      shares.back().source = value;
    } else if (a == "--list") {
      list = value == "thumbs";
    } else {
      std::fprintf(stderr, "probe: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  auto peer = kelmo::testing::LivekitPeer::start({});
  if (!peer) {
    std::printf("error the LiveKit peer did not start: %s\n", peer.error().c_str());
    return 1;
  }
  if (!before.empty()) {
    kelmo::testing::RemoteInput input;
    if (!input.open()) return 1;
    input.type(before);
  }
  if (list) {
    json::Value entries = json::Value::array();
    for (const auto& source : kelmo_lib::screen::list_sources(*list))
      entries.push_back(kelmo_lib::screen::write_capture_source(source));
    std::printf("sources %s\n", json::write_compact(entries).c_str());
  }
  {
    Probe probe(**peer);
    for (size_t n = 0; n < shares.size(); ++n) probe.run(shares[n], int(n + 1));
  }
  return 0;
}
