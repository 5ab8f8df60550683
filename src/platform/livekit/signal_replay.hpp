#pragma once
// The room's handling of server messages without a network or media, for tests and fuzzing: a
// room that is joining takes signalling frames in order, exactly as its WebSocket delivers them,
// and is closed afterwards. No peer connection is made, so offers and trickles reach no pipeline.

#include <optional>
#include <string>
#include <vector>

#include "platform/livekit/room.hpp"

namespace kelmo::platform::livekit {

struct SignalReplay {
  // What connect() would have given: nothing while still joining, else its result.
  std::optional<Expected<void>> joined;
  bool connected = false;  // is_connected() after the last frame
  std::string room_name;
  std::string participant_sid;
  // The room's events, up to and including those of its close.
  std::vector<RoomEvent> events;
};

// Any thread. Frames that are not a signalling message are dropped, as the signal client does.
SignalReplay replay_signal_frames(const std::vector<std::string>& frames);

}  // namespace kelmo::platform::livekit
