#pragma once
// A client for LiveKit rooms: connect with a room URL and an access token, publish a local video
// track, follow the room's events, close. It speaks LiveKit's signalling protocol over a
// WebSocket and sends media over WebRTC (GStreamer webrtcbin); it runs on a thread of its own and
// needs no application main loop. Only VP9 in one encoding (no simulcast) is published.
//
// As LiveKit's clients by default, a lost connection (the signalling connection closed or failed
// without a leave, pings unanswered, a media connection failed) is resumed before the room gives
// up: up to 10 attempts over about 45 seconds, each a new signalling connection that resumes the
// same participant, then an ICE restart of the media connections. Published tracks go on with the
// same senders. Only when the server refuses the resume or the attempts run out is the room
// disconnected.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/livekit/local_video_track.hpp"
#include "platform/result.hpp"

namespace kelmo::platform::livekit {

struct RoomOptions {
  // Subscribe to other participants' tracks as they are published.
  bool auto_subscribe = true;
  bool adaptive_stream = false;
  // Limit for connect(): signalling, joining and the first media connection.
  std::chrono::milliseconds connect_timeout{15'000};
  // PEM file of CA certificates to trust for wss:// and https:// instead of the system's store
  // (for test servers); empty: the system's store.
  std::string tls_ca_file;
};

enum class TrackSource { Unknown, Camera, Microphone, ScreenShare, ScreenShareAudio };
enum class VideoCodec { VP8, H264, VP9, AV1 };

struct VideoEncoding {
  uint64_t max_bitrate = 0;  // bits per second
  double max_framerate = 0;  // frames per second
};

// As LiveKit's clients, publishing defaults to VP8 with simulcast; this client encodes VP9 in a
// single encoding only, so callers ask for exactly that (other choices give an error).
struct TrackPublishOptions {
  // None: LiveKit's default for screen shares (2.5 Mbit/s, 15 frames per second).
  std::optional<VideoEncoding> video_encoding;
  VideoCodec video_codec = VideoCodec::VP8;
  bool simulcast = true;
  TrackSource source = TrackSource::Unknown;
};

struct LocalTrackPublication {
  std::string sid;  // the server's track id
  std::string name;
  TrackSource source = TrackSource::Unknown;
  std::string mime_type;  // "video/VP9"
  uint32_t width = 0;
  uint32_t height = 0;
};

// A lost connection's reason is the one that started the resume that failed.
enum class DisconnectReason {
  ClientInitiated,  // close() or the room handle's end
  ServerRequest,    // the server asked the participant to leave (removed, room deleted, …)
  SignalLost,       // the signalling connection closed or failed
  PingTimeout,      // the server stopped answering keep-alive pings
  MediaFailed,      // a WebRTC connection or the media pipeline failed
};

struct RoomEvent {
  enum class Kind { Disconnected };
  Kind kind = Kind::Disconnected;
  DisconnectReason reason = DisconnectReason::ClientInitiated;
  std::string message;  // readable detail of the reason
};

// The room's events in order. It ends after the disconnect event, or when the room is destroyed.
class EventStream {
 public:
  EventStream();  // an ended stream
  EventStream(EventStream&&) noexcept;
  EventStream& operator=(EventStream&&) noexcept;
  ~EventStream();

  // Any thread, one caller at a time. Blocks for the next event; none once the stream ended.
  std::optional<RoomEvent> next();

  struct Poll {
    enum class Status { Event, Timeout, Ended };
    Status status = Status::Ended;
    std::optional<RoomEvent> event;
  };
  // Any thread, one caller at a time. Like next(), waiting at most timeout.
  Poll next_for(std::chrono::milliseconds timeout);

  struct impl;
  explicit EventStream(std::shared_ptr<impl> m);

 private:
  std::shared_ptr<impl> m_impl;
};

class Room;

class LocalParticipant {
 public:
  // Any thread.
  std::string identity() const;
  // Any thread.
  std::string sid() const;

  // Any thread but the room's own. Blocks until the server accepted the track and the media
  // connection carries it (at most about 40 seconds); errors are readable texts. A publication
  // on its way when the connection is lost fails, as does one asked for while resuming.
  Expected<LocalTrackPublication> publish_track(const std::shared_ptr<LocalVideoTrack>& track,
                                                const TrackPublishOptions& options);

 private:
  friend class Room;
  explicit LocalParticipant(Room& room) : room_(room) {}
  Room& room_;
};

struct Connection {
  std::shared_ptr<Room> room;
  EventStream events;
};

class Room {
 public:
  // Any thread. Blocks until the room is joined or fails (within options.connect_timeout and a
  // little more); the error is a readable text (never containing the token).
  static Expected<Connection> connect(const std::string& url, const std::string& token,
                                      const RoomOptions& options = {});

  // Closes the room if still connected.
  ~Room();
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  // Any thread.
  LocalParticipant& local_participant() { return participant_; }
  // Any thread.
  std::string name() const;
  // Any thread.
  std::string sid() const;
  // Any thread. False once disconnected (by close() or by the server); still true while a lost
  // connection is being resumed.
  bool is_connected() const;

  // Any thread but the room's own. Leaves the room (the server is told), closes the connections
  // and ends the event stream after a disconnect event; a resume under way ends with it. Returns
  // within a few seconds; idempotent.
  void close();

  struct impl;
  explicit Room(std::unique_ptr<impl> m);

 private:
  friend class LocalParticipant;
  std::unique_ptr<impl> m_impl;
  LocalParticipant participant_;
};

}  // namespace kelmo::platform::livekit
