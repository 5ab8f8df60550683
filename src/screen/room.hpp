#pragma once
// The media room as a share uses it: publish one track, follow the disconnect, close. The real one
// is a LiveKit room (connect_livekit_room); tests put a room of their own behind the same calls.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/livekit/local_video_track.hpp"
#include "platform/livekit/room.hpp"
#include "platform/result.hpp"

namespace kelmo_lib::screen {

class ShareRoom {
 public:
  virtual ~ShareRoom() = default;
  // Any thread; blocks until the track is published or refused (the error is a readable text).
  virtual kelmo::Expected<void> publish(
      const std::shared_ptr<kelmo::platform::livekit::LocalVideoTrack>& track,
      const kelmo::platform::livekit::TrackPublishOptions& options) = 0;
  // Any thread; blocks for a few seconds at most. Afterwards the room's events end.
  virtual void close() = 0;
};

class RoomEvents {
 public:
  virtual ~RoomEvents() = default;
  // One thread at a time. Blocks for the next event; none once the stream ended.
  virtual std::optional<kelmo::platform::livekit::RoomEvent> next() = 0;
};

struct RoomConnection {
  std::shared_ptr<ShareRoom> room;
  std::unique_ptr<RoomEvents> events;
};

// Blocks until the room is joined or fails; the error is a readable text.
using RoomConnector = std::function<kelmo::Expected<RoomConnection>(
    const std::string& url, const std::string& token,
    const kelmo::platform::livekit::RoomOptions& options)>;

// A LiveKit room. Any thread but a room's own.
kelmo::Expected<RoomConnection> connect_livekit_room(
    const std::string& url, const std::string& token,
    const kelmo::platform::livekit::RoomOptions& options);

}  // namespace kelmo_lib::screen
