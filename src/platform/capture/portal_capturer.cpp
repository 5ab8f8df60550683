// Wayland back-end: the user picks the monitor or window in the portal's dialog, so the capturer
// lists at most one placeholder source and learns what it shows only from the stream.

#include <unistd.h>

#include <array>
#include <mutex>

#include "platform/capture/backends.hpp"
#include "platform/capture/portal_options.hpp"
#include "platform/capture/portal_session.hpp"
#include "platform/capture/portal_stream.hpp"

namespace kelmo::platform::capture {
namespace {

using namespace std::chrono_literals;

// Bounds the look for a portal when a capturer is made: D-Bus activation may start it.
constexpr auto kPortalLookup = 5s;

// The restore tokens of this process, one per kind: a second share of the same source asks no
// more. Tokens are single use; each start stores the one the portal hands back.
struct RestoreTokens {
  std::mutex mutex;
  std::array<std::string, 2> tokens;
  std::string get(Kind kind) {
    std::lock_guard lock(mutex);
    return tokens[static_cast<size_t>(kind)];
  }
  void set(Kind kind, std::string token) {
    std::lock_guard lock(mutex);
    tokens[static_cast<size_t>(kind)] = std::move(token);
  }
};

RestoreTokens& restore_tokens() {
  static RestoreTokens* tokens = new RestoreTokens;  // never destroyed: threads may outlive main
  return *tokens;
}

// What the portal and stream threads hand to the capturer's thread.
struct Shared {
  std::mutex mutex;
  bool closing = false;
  std::string failure;          // non-empty: ended for good
  std::vector<uint8_t> pixels;  // newest frame, tightly packed BGRA
  int32_t width = 0;
  int32_t height = 0;
  std::unique_ptr<portal::Stream> stream;

  void fail(const std::string& why) {
    std::lock_guard lock(mutex);
    if (failure.empty()) failure = why.empty() ? "screen cast ended" : why;
  }
};

class PortalCapturer final : public Capturer {
 public:
  PortalCapturer(Kind kind, const CaptureOptions& options, std::unique_ptr<portal::Session> s)
      : kind_(kind), options_(options), session_(std::move(s)) {}

  ~PortalCapturer() override {
    std::unique_ptr<portal::Stream> stream;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->closing = true;
      stream = std::move(shared_->stream);
    }
    stream.reset();    // off the node first, then the session goes
    session_.reset();  // Session.Close; joins its thread
  }

  std::vector<Source> sources() override {
    if (kind_ == Kind::Window) return {};
    return {Source{.id = 0, .title = "", .chosen_in_dialog = true}};
  }

  bool select_source(uint64_t id) override { return kind_ == Kind::Screen && id == 0; }

  void start(FrameCallback callback) override {
    if (started_) return;
    started_ = true;
    callback_ = std::move(callback);
    const portal::PortalInfo& info = session_->info();
    portal::SelectOptions select;
    select.types = portal::source_types_for(kind_, info.source_types);
    select.cursor_mode = portal::cursor_mode_for(options_.draw_cursor, info.cursor_modes);
    select.restore_token = restore_tokens().get(kind_);

    std::shared_ptr<Shared> shared = shared_;
    const Kind kind = kind_;
    portal::SessionEvents events;
    events.failed = [shared](const std::string& why) { shared->fail(why); };
    events.started = [shared, kind](portal::StreamGrant grant) {
      if (!grant.restore_token.empty()) restore_tokens().set(kind, grant.restore_token);
      std::lock_guard lock(shared->mutex);
      if (shared->closing) {
        close(grant.fd);
        return;
      }
      portal::StreamEvents stream_events;
      stream_events.frame = [shared](std::vector<uint8_t>& pixels, int32_t w, int32_t h) {
        std::lock_guard lock(shared->mutex);
        shared->pixels.swap(pixels);
        shared->width = w;
        shared->height = h;
      };
      stream_events.ended = [shared](const std::string& why) { shared->fail(why); };
      auto stream = portal::Stream::connect(grant.fd, grant.node, std::move(stream_events));
      if (!stream) {
        if (shared->failure.empty()) shared->failure = stream.error();
        return;
      }
      shared->stream = std::move(*stream);
    };
    session_->start(std::move(select), std::move(events));
  }

  void capture_frame() override {
    if (!started_ || !callback_) return;
    CaptureResult result;
    std::unique_lock lock(shared_->mutex);
    if (!shared_->failure.empty()) {
      result.status = CaptureResult::Status::ErrorPermanent;
      result.message = shared_->failure;
      lock.unlock();
      callback_(result);
      return;
    }
    if (shared_->pixels.empty()) {
      lock.unlock();
      result.status = CaptureResult::Status::ErrorTemporary;
      result.message = "the screen cast has not delivered a frame yet";
      callback_(result);
      return;
    }
    // The stream thread waits for the lock at most as long as this callback runs.
    result.status = CaptureResult::Status::Success;
    result.frame = Frame{shared_->width, shared_->height, shared_->width * 4,
                         shared_->pixels.data(), shared_->pixels.size()};
    callback_(result);
  }

 private:
  // Owner's thread.
  const Kind kind_;
  const CaptureOptions options_;
  std::unique_ptr<portal::Session> session_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  FrameCallback callback_;
  bool started_ = false;
};

}  // namespace

std::unique_ptr<Capturer> create_portal_capturer(Kind kind, const CaptureOptions& options) {
  auto session = portal::Session::open(kPortalLookup);
  if (!session) return nullptr;
  if (portal::source_types_for(kind, session->info().source_types) == 0) return nullptr;
  return std::make_unique<PortalCapturer>(kind, options, std::move(session));
}

}  // namespace kelmo::platform::capture
