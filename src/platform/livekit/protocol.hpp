#pragma once
// The mapping between the room client's types and LiveKit's signalling messages.

#include <cstdint>
#include <string>

#include "livekit_rtc.pb.h"
#include "platform/livekit/room.hpp"
#include "platform/media/video_source.hpp"

namespace kelmo::platform::livekit::protocol {

// LiveKit's signalling protocol version this client speaks: two peer connections, the server's
// subscriber connection being the primary one, protobuf on the wire.
inline constexpr int kVersion = 16;

// Why a client resumes, LiveKit's ReconnectReason (a parameter of the resuming connection).
enum ReconnectReason : int {
  kReconnectUnknown = 0,
  kSignalDisconnected = 1,
  kPublisherFailed = 2,
  kSubscriberFailed = 3,
};

::livekit::TrackSource to_proto(TrackSource source);
TrackSource from_proto(::livekit::TrackSource source);

// Why the server made the participant leave, in words.
std::string leave_text(::livekit::DisconnectReason reason);

// The request that announces one VP9 video track of the given size, in a single layer.
::livekit::SignalRequest add_track(const std::string& cid, const std::string& name,
                                   TrackSource source, media::VideoResolution size,
                                   std::uint64_t max_bitrate);
// The publication the server's track information describes; what it leaves out comes from the
// track as it was asked for.
LocalTrackPublication publication(const ::livekit::TrackInfo& info, const std::string& name,
                                  TrackSource source);

::livekit::SignalRequest offer(const std::string& sdp, std::uint32_t id);
::livekit::SignalRequest answer(const std::string& sdp, std::uint32_t id);
::livekit::SignalRequest trickle(const std::string& candidate_init, ::livekit::SignalTarget target);
// The client's own leave, for good.
::livekit::SignalRequest leave();
// Both forms of a ping, as LiveKit's clients send them, for old and new servers.
::livekit::SignalRequest ping(std::int64_t now_ms);
::livekit::SignalRequest ping_req(std::int64_t now_ms, std::int64_t rtt_ms);

// What the server's refusal of a track says.
std::string refusal_text(const ::livekit::RequestResponse& response);

}  // namespace kelmo::platform::livekit::protocol
