/*
 * Carries a share from start to end in coroutines, handing the blocking steps to run_blocking.
 * screen_start goes through the gate, ends the stored share, starts the capture thread, joins the
 * room, publishes the track and stores the session. A stored share ends by a stop, a replacement,
 * a disconnect or a lost source; each of these first takes the session out of ScreenState and does
 * nothing if it gets none. That is what keeps the room's closing and the final status event with
 * one path.
 */
#include "screen/share.hpp"

#include <exception>

#include "platform/livekit/local_video_track.hpp"
#include "screen/status.hpp"

namespace kelmo_lib::screen {

namespace json = kelmo::platform::json;
namespace livekit = kelmo::platform::livekit;
namespace media = kelmo::platform::media;
using kelmo::platform::app::AppHandle;
using kelmo::platform::runtime::Runtime;
using kelmo::platform::runtime::Task;

namespace {

// Callables handed to run_blocking are named first: GCC 12 destroys a lambda made inside a
// co_await expression twice.

// Sets a starting share's stop flag on every way out but the one that stores the share.
class StopUnlessStored {
 public:
  explicit StopUnlessStored(StopFlag stop) : stop_(std::move(stop)) {}
  ~StopUnlessStored() {
    if (stop_) stop_->store(true);
  }
  // Letting go of the pointer disarms the destructor; the flag stays false and the capture goes
  // on.
  void stored() { stop_.reset(); }

 private:
  StopFlag stop_;
};

Task<void> close_room(Runtime& runtime, std::shared_ptr<ShareRoom> room) {
  try {
    auto close = [room] { room->close(); };
    co_await runtime.run_blocking(std::move(close));
  } catch (const std::exception&) {
    // A failing close changes nothing for the share.
  }
}

// Ends a share that has been taken out of the state.
Task<void> end_share(Runtime& runtime, AppHandle app, ShareSession share, std::string reason) {
  // The flag goes up before the slow close, so the capture loop ends at its next check. Its own
  // exchange then finds true, and it does not report a lost source for a share already ending.
  share.stop->store(true);
  co_await close_room(runtime, share.room);
  emit_screen_status(app, false, reason);
}

Task<Answer> start_share(Runtime& runtime, AppHandle app, ShareOptions opts, ScreenEnv env) {
  auto& state = app.state<ScreenState>();
  // Comes before the options are checked: a start with an unknown source id still ends the old
  // share.
  co_await stop_share(runtime, app, "replaced");

  const auto id = parse_source_id(opts.sourceId);
  if (!id) co_return kelmo::unexpected(kUnknownSourceText);
  const ShareSettings settings = share_settings(opts);

  auto source = media::VideoSource::create(settings.nominal, /*is_screencast=*/true);
  auto track = livekit::LocalVideoTrack::create(kTrackName, source);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::promise<StartReport> report;
  // The future has to be taken before the promise moves into the inputs.
  auto report_end = report.get_future();

  CaptureEnv capture_env = env.capture;
  // Called on the capture thread, which must not block, so it only spawns the ending task. The
  // runtime is held by reference and must outlive that thread.
  capture_env.source_closed = [&runtime](AppHandle app, StopFlag stop) {
    runtime.spawn(stop_on_source_closed(runtime, std::move(app), std::move(stop)));
  };
  CaptureInputs inputs{app,
                       std::move(report),
                       source,
                       stop,
                       id->native_id,
                       id->kind,
                       settings.frame_rate,
                       settings.requested_width,
                       settings.requested_height};
  if (auto thread = env.start_thread(std::move(inputs), std::move(capture_env)); !thread)
    co_return kelmo::unexpected(thread.error());
  // From here the capture thread is running, and each early return or exception below must stop
  // it. Before this point there was nothing to stop.
  StopUnlessStored stop_guard(stop);

  auto wait = [report_end = std::move(report_end), timeout = env.start_timeout]() mutable {
    return wait_for_capture_start(std::move(report_end), timeout);
  };
  const auto started = co_await runtime.run_blocking(std::move(wait));
  // Two layers: no report at all (timeout, or the thread ended silently) gets the general text,
  // while a reported error carries the capture thread's own text.
  if (!started) co_return kelmo::unexpected(kCaptureDidNotStartText);
  if (!*started) co_return kelmo::unexpected(started->error());

  auto connect = [connect = env.connect_room, url = opts.url, token = opts.token] {
    return connect(url, token, share_room_options());
  };
  auto connection = co_await runtime.run_blocking(std::move(connect));
  if (!connection) co_return kelmo::unexpected(kUnreachableText + connection.error());
  std::shared_ptr<ShareRoom> room = std::move(connection->room);
  // Made shared because each blocking wait in watch_room_events holds a reference of its own.
  std::shared_ptr<RoomEvents> events = std::move(connection->events);

  auto publish = [room, track, options = share_publish_options(settings)] {
    return room->publish(track, options);
  };
  auto published = co_await runtime.run_blocking(std::move(publish));
  if (!published) {
    // The session is not stored yet, so no ending path could find this room and close it.
    co_await close_room(runtime, room);
    co_return kelmo::unexpected(kPublishFailedText + published.error());
  }

  // Announced before it is stored, so that no ending of this share can reach the page first.
  const ShareSession share{stop, room};
  emit_screen_status(app, true, "");
  if (!state.store_unless_stopped(share)) {
    // The source failed for good while the room was being joined: the share ends at once.
    co_await close_room(runtime, room);
    emit_screen_status(app, false, "source-closed");
    // Still a success for the caller: the page has already seen the start and learns of the ending
    // from the status event.
    co_return json::Value(nullptr);
  }
  // Left armed, the guard would stop the stored share's capture as soon as this coroutine ends.
  stop_guard.stored();
  // Spawned after storing, because the watcher looks for the session in the state: an earlier
  // disconnect would find nothing to take and the share would stay.
  runtime.spawn(watch_room_events(runtime, app, std::move(events), share));
  co_return json::Value(nullptr);
}

}  // namespace

livekit::RoomOptions share_room_options() {
  livekit::RoomOptions options;
  options.auto_subscribe = false;  // a share only publishes
  return options;
}

livekit::TrackPublishOptions share_publish_options(const ShareSettings& settings) {
  livekit::TrackPublishOptions options;
  options.video_encoding =
      livekit::VideoEncoding{settings.max_bitrate, static_cast<double>(settings.frame_rate)};
  options.video_codec = livekit::VideoCodec::VP9;
  options.simulcast = false;
  options.source = livekit::TrackSource::ScreenShare;
  return options;
}

Task<Answer> screen_start(Runtime& runtime, AppHandle app, ShareOptions opts, ScreenEnv env) {
  auto& gate = app.state<ScreenState>().start_gate();
  // Starts run one at a time; otherwise two could both find nothing to replace and each go on to
  // store a share.
  co_await gate.enter();
  StartGate::Pass pass(gate);
  try {
    co_return co_await start_share(runtime, std::move(app), std::move(opts), std::move(env));
  } catch (const std::exception& error) {
    co_return kelmo::unexpected(std::string(error.what()));
  }
}

Task<Answer> screen_stop(Runtime& runtime, AppHandle app) {
  co_await stop_share(runtime, std::move(app), "stopped");
  co_return json::Value(nullptr);
}

Task<void> stop_share(Runtime& runtime, AppHandle app, std::string reason) {
  auto taken = app.state<ScreenState>().take();
  // With no stored share there is no status event either, so a first start announces no
  // "replaced".
  if (!taken) co_return;
  co_await end_share(runtime, std::move(app), std::move(*taken), std::move(reason));
}

Task<void> watch_room_events(Runtime& runtime, AppHandle app, std::shared_ptr<RoomEvents> events,
                             ShareSession share) {
  for (;;) {
    // Fresh and empty on each turn, so a wait that throws is treated like the end of the stream.
    std::optional<livekit::RoomEvent> event;
    try {
      auto next = [events] { return events->next(); };
      event = co_await runtime.run_blocking(std::move(next));
    } catch (const std::exception&) {
    }
    if (!event || event->kind == livekit::RoomEvent::Kind::Disconnected) break;
  }
  // Only the share this watcher belongs to: an old room's disconnect must not end a newer share.
  if (auto taken = app.state<ScreenState>().take_if_same(share))
    co_await end_share(runtime, std::move(app), std::move(*taken), "disconnected");
}

Task<void> stop_on_source_closed(Runtime& runtime, AppHandle app, StopFlag stop) {
  // Matched by flag, since the capture thread knows no room. If the share is not stored yet,
  // nothing is taken here and start_share ends it when storing is refused.
  if (auto taken = app.state<ScreenState>().take_if_flag(stop))
    co_await end_share(runtime, std::move(app), std::move(*taken), "source-closed");
}

std::optional<StartReport> wait_for_capture_start(std::future<StartReport> report,
                                                  std::chrono::milliseconds timeout) {
  // Giving up is harmless to a late capture thread: it can still set its report, and nobody reads
  // it.
  if (report.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  try {
    return report.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the thread ended without reporting
  }
}

}  // namespace kelmo_lib::screen
