/*
 * Translates between the room client's own types and LiveKit's protobuf messages, in both
 * directions. The functions keep no state: the request builders return a filled message that the
 * room then sends, and the readers turn enums and track information from the server into room
 * types or error texts. Replies find their request through values set here, the cid for a track
 * and the id for an offer, so both must pass through unchanged.
 */
#include "platform/livekit/protocol.hpp"

#include <algorithm>
#include <cstdint>

namespace kelmo::platform::livekit::protocol {

namespace lk = ::livekit;

lk::TrackSource to_proto(TrackSource source) {
  switch (source) {
    case TrackSource::Camera:
      return lk::CAMERA;
    case TrackSource::Microphone:
      return lk::MICROPHONE;
    case TrackSource::ScreenShare:
      return lk::SCREEN_SHARE;
    case TrackSource::ScreenShareAudio:
      return lk::SCREEN_SHARE_AUDIO;
    case TrackSource::Unknown:
      break;
  }
  return lk::UNKNOWN;
}

// Protobuf enums are open, so a server may send a number this client has no name for; the default
// branch turns it into Unknown.
TrackSource from_proto(lk::TrackSource source) {
  switch (source) {
    case lk::CAMERA:
      return TrackSource::Camera;
    case lk::MICROPHONE:
      return TrackSource::Microphone;
    case lk::SCREEN_SHARE:
      return TrackSource::ScreenShare;
    case lk::SCREEN_SHARE_AUDIO:
      return TrackSource::ScreenShareAudio;
    default:
      break;
  }
  return TrackSource::Unknown;
}

// The texts start in lower case and have no full stop because callers append them to a longer
// message. A reason without its own sentence shows its enum name, such as CLIENT_INITIATED.
std::string leave_text(lk::DisconnectReason reason) {
  switch (reason) {
    case lk::PARTICIPANT_REMOVED:
      return "the participant was removed from the room";
    case lk::ROOM_DELETED:
      return "the room was deleted";
    case lk::ROOM_CLOSED:
      return "the room was closed";
    case lk::SERVER_SHUTDOWN:
      return "the server shut down";
    case lk::DUPLICATE_IDENTITY:
      return "another participant joined with the same identity";
    case lk::JOIN_FAILURE:
      return "joining the room failed";
    case lk::STATE_MISMATCH:
      return "the server lost track of the participant's state";
    case lk::MIGRATION:
      return "the server moved the participant";
    case lk::SIGNAL_CLOSE:
      return "the server closed the signalling connection";
    case lk::CONNECTION_TIMEOUT:
      return "the server timed the connection out";
    case lk::MEDIA_FAILURE:
      return "the server's media connection failed";
    default:
      break;
  }
  return "the server asked the participant to leave (" + lk::DisconnectReason_Name(reason) + ")";
}

lk::SignalRequest add_track(const std::string& cid, const std::string& name, TrackSource source,
                            media::VideoResolution size, std::uint64_t max_bitrate) {
  lk::SignalRequest request;
  auto* add = request.mutable_add_track();
  add->set_cid(cid);
  add->set_name(name);
  add->set_type(lk::VIDEO);
  add->set_source(to_proto(source));
  add->set_width(size.width);
  add->set_height(size.height);
  add->set_muted(false);
  add->set_encryption(lk::Encryption::NONE);
  // One layer carries the full track size, as the room publishes a single encoding.
  auto* layer = add->add_layers();
  layer->set_quality(lk::HIGH);
  layer->set_width(size.width);
  layer->set_height(size.height);
  // The field holds 32 bits, so larger rates are capped: 5,000,000,000 becomes 4,294,967,295,
  // where a bare cast would wrap to 705,032,704.
  layer->set_bitrate(static_cast<uint32_t>(std::min<uint64_t>(max_bitrate, UINT32_MAX)));
  auto* codec_entry = add->add_simulcast_codecs();
  codec_entry->set_codec("vp9");
  codec_entry->set_cid(cid);
  return request;
}

// Empty strings and UNKNOWN count as left out and take the fallback. Width and height have none
// and stay 0 when the server omits them.
LocalTrackPublication publication(const lk::TrackInfo& info, const std::string& name,
                                  TrackSource source) {
  LocalTrackPublication publication;
  publication.sid = info.sid();
  publication.name = info.name().empty() ? name : info.name();
  publication.source = info.source() == lk::UNKNOWN ? source : from_proto(info.source());
  publication.mime_type = info.mime_type().empty() ? "video/VP9" : info.mime_type();
  publication.width = info.width();
  publication.height = info.height();
  return publication;
}

namespace {

void describe(lk::SessionDescription* description, const char* type, const std::string& sdp,
              std::uint32_t id) {
  description->set_type(type);
  description->set_sdp(sdp);
  description->set_id(id);
}

}  // namespace

// The room numbers its offers from 1, since an id of 0 matches any answer.
lk::SignalRequest offer(const std::string& sdp, std::uint32_t id) {
  lk::SignalRequest request;
  describe(request.mutable_offer(), "offer", sdp, id);
  return request;
}

// The id is that of the server's offer being answered.
lk::SignalRequest answer(const std::string& sdp, std::uint32_t id) {
  lk::SignalRequest request;
  describe(request.mutable_answer(), "answer", sdp, id);
  return request;
}

// The target tells the server which of the two peer connections the candidate belongs to.
lk::SignalRequest trickle(const std::string& candidate_init, lk::SignalTarget target) {
  lk::SignalRequest request;
  request.mutable_trickle()->set_candidateinit(candidate_init);
  request.mutable_trickle()->set_target(target);
  return request;
}

lk::SignalRequest leave() {
  lk::SignalRequest request;
  request.mutable_leave()->set_can_reconnect(false);
  request.mutable_leave()->set_reason(lk::CLIENT_INITIATED);
  request.mutable_leave()->set_action(lk::LeaveRequest::DISCONNECT);
  return request;
}

lk::SignalRequest ping(std::int64_t now_ms) {
  lk::SignalRequest request;
  request.set_ping(now_ms);
  return request;
}

// A request holds one message at a time, so this form travels separately from the plain ping, with
// the same timestamp.
lk::SignalRequest ping_req(std::int64_t now_ms, std::int64_t rtt_ms) {
  lk::SignalRequest request;
  request.mutable_ping_req()->set_timestamp(now_ms);
  request.mutable_ping_req()->set_rtt(rtt_ms);
  return request;
}

// Prefers the server's own message and falls back to the reason's enum name when that is empty.
std::string refusal_text(const lk::RequestResponse& response) {
  return "the server refused the track: " +
         (response.message().empty() ? lk::RequestResponse::Reason_Name(response.reason())
                                     : response.message());
}

}  // namespace kelmo::platform::livekit::protocol
