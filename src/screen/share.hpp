#pragma once
// Starting and stopping a share: the video source and its track "screen", the capture thread, the
// LiveKit room and the publication, and the one way every share ends (stop_share).

#include <chrono>
#include <string>
#include <string_view>

#include "platform/app/app_handle.hpp"
#include "platform/ipc/command_registry.hpp"
#include "platform/json/value.hpp"
#include "platform/livekit/room.hpp"
#include "platform/result.hpp"
#include "platform/runtime/runtime.hpp"
#include "screen/capture.hpp"
#include "screen/options.hpp"
#include "screen/room.hpp"
#include "screen/state.hpp"

namespace kelmo_lib::screen {

inline constexpr const char* kUnknownSourceText = "Unknown screen or window.";
inline constexpr const char* kCaptureDidNotStartText = "Screen capture didn’t start.";
inline constexpr const char* kUnreachableText = "Couldn’t reach the voice server: ";
inline constexpr const char* kPublishFailedText = "Couldn’t start the stream: ";
inline constexpr const char* kTrackName = "screen";

// What a share reaches outside itself; tests hand in a capturer, a room and a clock of their own.
struct ScreenEnv {
  CaptureEnv capture;
  RoomConnector connect_room = connect_livekit_room;
  std::chrono::milliseconds start_timeout{10'000};
  // The system's thread; tests may refuse to create one.
  std::function<kelmo::Expected<void>(CaptureInputs, CaptureEnv)> start_thread =
      start_capture_thread;
};

// The room options and publish options of a share.
kelmo::platform::livekit::RoomOptions share_room_options();
kelmo::platform::livekit::TrackPublishOptions share_publish_options(const ShareSettings& settings);

using kelmo::platform::ipc::Answer;

// The commands; tasks on `runtime`, which must outlive them. A start waits until an earlier start
// has finished, so at most one share is stored.
kelmo::platform::runtime::Task<Answer> screen_start(kelmo::platform::runtime::Runtime& runtime,
                                                    kelmo::platform::app::AppHandle app,
                                                    ShareOptions opts, ScreenEnv env);
kelmo::platform::runtime::Task<Answer> screen_stop(kelmo::platform::runtime::Runtime& runtime,
                                                   kelmo::platform::app::AppHandle app);

// Takes the stored share out, sets its stop flag, closes its room and sends the event with live
// false and `reason`; nothing when no share is stored. From a task; never fails.
kelmo::platform::runtime::Task<void> stop_share(kelmo::platform::runtime::Runtime& runtime,
                                                kelmo::platform::app::AppHandle app,
                                                std::string reason);

// Follows the room until it disconnects or its events end, then ends the share with
// "disconnected" if it is still the stored one.
kelmo::platform::runtime::Task<void> watch_room_events(kelmo::platform::runtime::Runtime& runtime,
                                                       kelmo::platform::app::AppHandle app,
                                                       std::shared_ptr<RoomEvents> events,
                                                       ShareSession share);

// Ends the share whose capture thread owns `stop` with "source-closed", if it is still stored.
kelmo::platform::runtime::Task<void> stop_on_source_closed(
    kelmo::platform::runtime::Runtime& runtime, kelmo::platform::app::AppHandle app, StopFlag stop);

// Waits at most `timeout` for the capture thread's report; none on a time-out or when the thread
// dropped its end without reporting. Blocks.
std::optional<StartReport> wait_for_capture_start(std::future<StartReport> report,
                                                  std::chrono::milliseconds timeout);

}  // namespace kelmo_lib::screen
