/*
 * Puts a LiveKit room behind the ShareRoom and RoomEvents interfaces. connect_livekit_room joins
 * the room and splits the connection in two: one half publishes and closes, the other is asked for
 * events. As separate objects, the halves can be held by different tasks.
 */
#include "screen/room.hpp"

namespace kelmo_lib::screen {

namespace livekit = kelmo::platform::livekit;

namespace {

class LivekitRoom final : public ShareRoom {
 public:
  explicit LivekitRoom(std::shared_ptr<livekit::Room> room) : room_(std::move(room)) {}

  kelmo::Expected<void> publish(const std::shared_ptr<livekit::LocalVideoTrack>& track,
                                const livekit::TrackPublishOptions& options) override {
    auto publication = room_->local_participant().publish_track(track, options);
    // The publication itself is not kept; callers learn only success or the error text.
    if (!publication) return kelmo::unexpected(publication.error());
    return {};
  }
  void close() override { room_->close(); }

 private:
  std::shared_ptr<livekit::Room> room_;
};

class LivekitEvents final : public RoomEvents {
 public:
  explicit LivekitEvents(livekit::EventStream stream) : stream_(std::move(stream)) {}
  std::optional<livekit::RoomEvent> next() override { return stream_.next(); }

 private:
  livekit::EventStream stream_;
};

}  // namespace

kelmo::Expected<RoomConnection> connect_livekit_room(const std::string& url,
                                                     const std::string& token,
                                                     const livekit::RoomOptions& options) {
  auto connection = livekit::Room::connect(url, token, options);
  if (!connection) return kelmo::unexpected(connection.error());
  RoomConnection out;
  // The room is shared because the stored session and the blocking tasks each hold it; the events
  // leave here with a single owner.
  out.room = std::make_shared<LivekitRoom>(std::move(connection->room));
  out.events = std::make_unique<LivekitEvents>(std::move(connection->events));
  return out;
}

}  // namespace kelmo_lib::screen
