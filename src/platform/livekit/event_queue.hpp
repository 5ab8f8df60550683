#pragma once
// The shared end of an EventStream: the room pushes, the stream's owner pops.

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/livekit/room.hpp"

namespace kelmo::platform::livekit {

struct EventStream::impl {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<RoomEvent> queue;
  bool ended = false;

  // Any thread. Ignored once ended.
  void push(RoomEvent event);
  // Any thread. Events already queued are still delivered.
  void end();
};

}  // namespace kelmo::platform::livekit
