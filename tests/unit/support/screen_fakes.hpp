#pragma once
// Fakes for screen-sharing tests: a desktop capturer that plays scripted frames, and a media room
// that a test can disconnect, refuse or hold.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/capturer.hpp"
#include "screen/room.hpp"
#include "screen/source_id.hpp"

namespace kelmo::testing {

namespace capture = platform::capture;
namespace livekit = platform::livekit;

// A BGRA picture with its capture status.
struct ScriptedFrame {
  capture::CaptureResult::Status status = capture::CaptureResult::Status::Success;
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;  // 0: width * 4
  std::vector<uint8_t> bytes;

  // As the capturer hands it to the frame callback; valid while this frame lives.
  capture::CaptureResult result() const {
    capture::CaptureResult r;
    r.status = status;
    r.frame = {width, height, stride ? stride : width * 4, bytes.data(), bytes.size()};
    return r;
  }
};

// width × height pixels of one colour.
inline ScriptedFrame solid_frame(int32_t width, int32_t height, uint8_t r, uint8_t g, uint8_t b) {
  ScriptedFrame f{capture::CaptureResult::Status::Success, width, height, width * 4, {}};
  f.bytes.resize(size_t(width) * height * 4);
  for (size_t i = 0; i < f.bytes.size(); i += 4) {
    f.bytes[i] = b;
    f.bytes[i + 1] = g;
    f.bytes[i + 2] = r;
    f.bytes[i + 3] = 255;
  }
  return f;
}

inline ScriptedFrame error_frame(capture::CaptureResult::Status status) {
  return ScriptedFrame{status, 0, 0, 0, {}};
}

// What one source shows: the frames of successive pumps, the last repeated; none: no callback.
struct FakeSource {
  uint64_t id = 0;
  std::string title;
  std::vector<ScriptedFrame> frames;
  bool chosen_in_dialog = false;
};

// The desktop as the fake capturers see it, shared by every capturer the factory makes.
class FakeDesktop {
 public:
  std::map<capture::Kind, std::vector<FakeSource>> sources;
  std::map<capture::Kind, bool> missing;  // true: no capturer of that kind
  // Called at each pump (after the frame was handed out), with the number of the pump.
  std::function<void(uint64_t pump)> on_pump;
  // Called when sources() is asked (e.g. to hold the capture thread).
  std::function<void()> on_sources;

  std::atomic<int> capturers_alive{0};
  std::atomic<int> capturers_made{0};
  std::atomic<uint64_t> pumps{0};
  std::atomic<int> cursor_requested{-1};

  kelmo_lib::screen::CapturerFactory factory();

  // Read-only once capturers run.
  const std::vector<FakeSource>& of(capture::Kind kind) const {
    static const std::vector<FakeSource> kNone;
    auto it = sources.find(kind);
    return it == sources.end() ? kNone : it->second;
  }
};

class FakeCapturer final : public capture::Capturer {
 public:
  FakeCapturer(FakeDesktop& desktop, capture::Kind kind) : desktop_(desktop), kind_(kind) {
    ++desktop_.capturers_alive;
    ++desktop_.capturers_made;
  }
  ~FakeCapturer() override { --desktop_.capturers_alive; }

  std::vector<capture::Source> sources() override {
    if (desktop_.on_sources) desktop_.on_sources();
    std::vector<capture::Source> out;
    for (const auto& s : desktop_.of(kind_)) out.push_back({s.id, s.title, s.chosen_in_dialog});
    return out;
  }
  bool select_source(uint64_t id) override {
    for (const auto& s : desktop_.of(kind_))
      if (s.id == id) {
        selected_ = s;
        return true;
      }
    return false;
  }
  void start(capture::FrameCallback callback) override { callback_ = std::move(callback); }
  void capture_frame() override {
    const uint64_t pump = desktop_.pumps++;
    if (callback_ && selected_ && !selected_->frames.empty()) {
      callback_(
          selected_->frames[std::min<size_t>(next_++, selected_->frames.size() - 1)].result());
    }
    if (desktop_.on_pump) desktop_.on_pump(pump);
  }

 private:
  FakeDesktop& desktop_;
  capture::Kind kind_;
  std::optional<FakeSource> selected_;
  capture::FrameCallback callback_;
  size_t next_ = 0;
};

inline kelmo_lib::screen::CapturerFactory FakeDesktop::factory() {
  return [this](capture::Kind kind,
                const capture::CaptureOptions& options) -> std::unique_ptr<capture::Capturer> {
    if (auto it = missing.find(kind); it != missing.end() && it->second) return nullptr;
    cursor_requested = options.draw_cursor ? 1 : 0;
    return std::make_unique<FakeCapturer>(*this, kind);
  };
}

// Events of a fake room: a disconnect when the server drops the participant or the room closes.
class FakeRoomEvents final : public kelmo_lib::screen::RoomEvents {
 public:
  std::optional<livekit::RoomEvent> next() override {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || ended_; });
    if (queue_.empty()) return std::nullopt;
    auto event = queue_.front();
    queue_.pop_front();
    return event;
  }
  void push_disconnect(livekit::DisconnectReason reason) {
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      queue_.push_back(livekit::RoomEvent{livekit::RoomEvent::Kind::Disconnected, reason, ""});
      ended_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<livekit::RoomEvent> queue_;
  bool ended_ = false;
};

class FakeRoom final : public kelmo_lib::screen::ShareRoom {
 public:
  explicit FakeRoom(std::shared_ptr<FakeRoomEvents> events,
                    std::optional<std::string> publish_error)
      : events_(std::move(events)), publish_error_(std::move(publish_error)) {}

  Expected<void> publish(const std::shared_ptr<livekit::LocalVideoTrack>& track,
                         const livekit::TrackPublishOptions& options) override {
    std::lock_guard lock(mutex_);
    track_ = track;
    options_ = options;
    if (publish_error_) return unexpected(*publish_error_);
    return {};
  }
  void close() override {
    ++closes;
    if (!hold_close_event) events_->push_disconnect(livekit::DisconnectReason::ClientInitiated);
  }
  // The disconnect of a close held back until now, as a real room may deliver it late.
  void deliver_close_event() {
    events_->push_disconnect(livekit::DisconnectReason::ClientInitiated);
  }
  std::atomic<bool> hold_close_event{false};
  // The server drops the participant.
  void server_disconnect() { events_->push_disconnect(livekit::DisconnectReason::ServerRequest); }

  std::shared_ptr<livekit::LocalVideoTrack> track() const {
    std::lock_guard lock(mutex_);
    return track_;
  }
  std::optional<livekit::TrackPublishOptions> options() const {
    std::lock_guard lock(mutex_);
    return options_;
  }
  std::atomic<int> closes{0};

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<FakeRoomEvents> events_;
  std::optional<std::string> publish_error_;
  std::shared_ptr<livekit::LocalVideoTrack> track_;
  std::optional<livekit::TrackPublishOptions> options_;
};

// Hands out rooms; a connect may be held until the test lets it through.
class FakeServer {
 public:
  std::optional<std::string> connect_error;
  std::optional<std::string> publish_error;
  // Errors of the first connects, in order (none: that connect succeeds); then connect_error.
  std::deque<std::optional<std::string>> first_connect_errors;

  kelmo_lib::screen::RoomConnector connector() {
    return
        [this](const std::string& url, const std::string& token,
               const livekit::RoomOptions& options) -> Expected<kelmo_lib::screen::RoomConnection> {
          {
            std::unique_lock lock(mutex_);
            ++connects_started_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !held_; });
            urls_.push_back(url + " " + token);
            options_.push_back(options);
          }
          std::optional<std::string> error = connect_error;
          {
            std::lock_guard lock(mutex_);
            if (!first_connect_errors.empty()) {
              error = first_connect_errors.front();
              first_connect_errors.pop_front();
            }
          }
          if (error) return unexpected(*error);
          auto events = std::make_shared<FakeRoomEvents>();
          auto room = std::make_shared<FakeRoom>(events, publish_error);
          {
            std::lock_guard lock(mutex_);
            rooms_.push_back(room);
          }
          // The share owns the events through RoomEvents; the room keeps them too for its close.
          struct Owned final : kelmo_lib::screen::RoomEvents {
            std::shared_ptr<FakeRoomEvents> inner;
            std::optional<livekit::RoomEvent> next() override { return inner->next(); }
          };
          auto owned = std::make_unique<Owned>();
          owned->inner = events;
          return kelmo_lib::screen::RoomConnection{room, std::move(owned)};
        };
  }

  // Holds every connect until release().
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // Waits until `count` connects have begun; false after the timeout.
  bool wait_connects(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return connects_started_ >= count; });
  }
  int connects_started() {
    std::lock_guard lock(mutex_);
    return connects_started_;
  }
  std::vector<std::shared_ptr<FakeRoom>> rooms() {
    std::lock_guard lock(mutex_);
    return rooms_;
  }
  std::vector<livekit::RoomOptions> options() {
    std::lock_guard lock(mutex_);
    return options_;
  }
  std::vector<std::string> urls() {
    std::lock_guard lock(mutex_);
    return urls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int connects_started_ = 0;
  std::vector<std::string> urls_;
  std::vector<livekit::RoomOptions> options_;
  std::vector<std::shared_ptr<FakeRoom>> rooms_;
};

}  // namespace kelmo::testing
