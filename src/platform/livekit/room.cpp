/*
 * Joins a LiveKit room over a signalling connection and two peer connections, and publishes VP9
 * video into it. Public methods block their calling thread: they post work to the client loop and
 * wait on a promise with a time limit, while the connection state is changed on the loop without
 * locks. A join runs from the signal URLs through the join response to finish_connect; a
 * publication runs from the encoder through the server's track confirmation, our offer, its answer
 * and the publisher connection coming up. Losses go through on_lost, which fails a join still
 * under way or else calls disconnect. The phase moves to Closed before teardown releases the
 * connections, so late callbacks can see that the room is over.
 */
#include "platform/livekit/room.hpp"

#include <glib.h>
#include <sys/utsname.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "livekit_rtc.pb.h"
#include "platform/livekit/client_loop.hpp"
#include "platform/livekit/event_queue.hpp"
#include "platform/livekit/peer_connection.hpp"
#include "platform/livekit/signal_client.hpp"
#include "platform/livekit/signal_url.hpp"
#include "platform/media/gst/gstreamer.hpp"
#include "platform/media/gst/vp9_rtp_encoder.hpp"

#ifndef KELMO_LIVEKIT_SDK_VERSION
// Used when the build defines no version of its own; the string is sent to the server with the
// signalling parameters.
#define KELMO_LIVEKIT_SDK_VERSION "0.0.0"
#endif

namespace kelmo::platform::livekit {

namespace lk = ::livekit;

namespace {

// LiveKit's signalling protocol version this client speaks: two peer connections, the server's
// subscriber connection being the primary one, protobuf on the wire.
constexpr int kProtocolVersion = 16;
// The three limits here bound successive stages of one publication: 10 s for the track
// confirmation, 10 s for the answer and 15 s for the connection make 35 s. kPublishWait is 40 s,
// so a stage that times out can still report its own error before the blocked caller gives up.
constexpr auto kTrackConfirmTimeout = std::chrono::seconds(10);
constexpr auto kAnswerTimeout = std::chrono::seconds(10);
constexpr auto kMediaConnectTimeout = std::chrono::seconds(15);
constexpr auto kPublishWait = std::chrono::seconds(40);
// How long a close waits for the server to take the leave and the WebSocket's closing handshake.
constexpr auto kCloseHandshakeTimeout = std::chrono::milliseconds(1500);
// Must stay above kCloseHandshakeTimeout: the loop tears down after at most about 1.5 s of
// handshake, and close() needs time left to see that happen.
constexpr auto kCloseWait = std::chrono::seconds(6);
// LiveKit's default encoding for a screen share (its h1080fps15 preset).
constexpr VideoEncoding kDefaultScreenShareEncoding{2'500'000, 15.0};
// Lies in the dynamic RTP payload range, 96 to 127. The encoder is set to this number, and the
// caps it reports are what the publisher connection gets as codec.
constexpr int kVp9PayloadType = 96;

// Gives the kernel release, not the distribution's version, and an empty string if uname fails, so
// a failure here does not stop a join.
std::string os_version() {
  utsname name{};
  if (uname(&name) != 0) return {};
  return name.release;
}

// Unknown, and a value outside the enum, leave the switch and become UNKNOWN. There is no default
// label, so compilers that check enum switches can point out a source added later.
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

// The default label is needed because protobuf enums are open: a newer server may send a number
// this build has no name for, and it becomes Unknown.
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

// Why the server made the participant leave, in words.
std::string leave_text(lk::DisconnectReason reason) {
  // Reasons without a sentence of their own fall through to the end, where the protobuf name is
  // put in brackets. For a number protobuf does not know, that name is empty.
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

// A promise cannot be copied, but std::function needs copyable captures, hence the shared pointer.
// It also keeps the promise alive when the waiting thread has given up and the loop answers
// afterwards.
template <class T>
auto shared_promise() {
  return std::make_shared<std::promise<T>>();
}

// Takes the first entry that pred accepts out of list; null when there is none.
template <class T, class Pred>
std::unique_ptr<T> take_if(std::vector<std::unique_ptr<T>>& list, Pred pred) {
  // The entry leaves the list before the caller runs its callback, so that callback may add or
  // remove entries without disturbing this loop. The search stops at the first match and the
  // others keep their order.
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (pred(**it)) {
      auto entry = std::move(*it);
      list.erase(it);
      return entry;
    }
  }
  return nullptr;
}

}  // namespace

// The state behind a Room. Fields are grouped by the thread that may touch them; a new field used
// from both sides needs the mutex or an atomic, as the last group has.
struct Room::impl {
  impl() : loop("kelmo-livekit"), events(std::make_shared<EventStream::impl>()) {}

  // Declared first, so it is destroyed last: the timers and connections below are gone before the
  // loop they were made with.
  ClientLoop loop;
  // Shared with the EventStream handed out by connect(), so the stream can still be read after the
  // Room is gone.
  std::shared_ptr<EventStream::impl> events;
  RoomOptions options;

  // ---- Loop thread only. ----
  enum class Phase { Connecting, Connected, Closed };
  // Moves forward only, from Connecting to Connected or straight to Closed. Callbacks that arrive
  // late compare against it before they act.
  Phase phase = Phase::Connecting;
  std::unique_ptr<SignalClient> signal;
  std::unique_ptr<PeerConnection> publisher;
  std::unique_ptr<PeerConnection> subscriber;
  bool subscriber_primary = false;
  // Set while a join is unanswered and empty afterwards, which is how finish_connect knows whether
  // there is still someone to tell.
  std::function<void(Expected<void>)> connect_done;
  LoopSource connect_timer;

  LoopSource ping_timer;
  // The ping times are microseconds of the monotonic clock, so a change of the system time cannot
  // fake a timeout. The round trip in rtt_ms is taken from wall-clock milliseconds instead,
  // because that is the stamp the pings carry.
  gint64 ping_interval_us = 0;
  gint64 ping_timeout_us = 0;
  gint64 last_ping_us = 0;
  gint64 last_pong_us = 0;
  int64_t rtt_ms = 0;

  // A track announced to the server but not yet confirmed, found again by its cid. Confirmation,
  // refusal, timeout and disconnect each take the entry out of the list before calling done, so
  // done is called at most once.
  struct PendingTrack {
    std::string cid;
    std::function<void(Expected<lk::TrackInfo>)> done;
    LoopSource timer;
  };
  std::vector<std::unique_ptr<PendingTrack>> pending_tracks;
  struct PendingAnswer {
    // Zero stands for no id. Our own offers count up from 1.
    uint32_t offer_id = 0;
    std::function<void(Expected<std::string>)> done;
    LoopSource timer;
  };
  std::unique_ptr<PendingAnswer> pending_answer;
  uint32_t last_offer_id = 0;
  struct PublisherWaiter {
    std::function<void(Expected<void>)> done;
    LoopSource timer;
  };
  std::vector<std::unique_ptr<PublisherWaiter>> publisher_waiters;

  // Keeps the encoder alive for as long as its element is linked into the publisher's pipeline;
  // cid is the track id that the SDP carries.
  struct Published {
    std::shared_ptr<LocalVideoTrack> track;
    std::unique_ptr<media::gst::Vp9RtpEncoder> encoder;
    std::string cid;
  };
  std::vector<Published> published;

  // Set on the first teardown. Close paths can overlap, and this flag turns the later ones into
  // no-ops.
  bool torn_down = false;
  std::vector<std::function<void()>> closed_waiters;
  LoopSource close_timer;

  // ---- Any thread. ----
  mutable std::mutex info_mutex;
  std::string room_name;
  std::string room_sid;
  std::string identity;
  std::string participant_sid;
  // Mirrors phase == Connected for other threads, which must not read phase itself. It can turn
  // false right after being read, so work on the loop checks phase again.
  std::atomic<bool> connected{false};
  std::mutex publish_mutex;  // one publication at a time
  std::mutex close_mutex;
  bool closed = false;

  // ---- Loop thread. ----
  void start_connect(const std::string& url, const std::string& token);
  void finish_connect(Expected<void> result);
  void on_response(const lk::SignalResponse& response);
  void on_join(const lk::JoinResponse& join);
  void on_server_offer(const lk::SessionDescription& offer);
  void on_trickle(const lk::TrickleRequest& trickle);
  void on_pc_state(lk::SignalTarget target, PcState state);
  void on_lost(DisconnectReason reason, const std::string& message);
  void send(lk::SignalRequest request) {
    // Without a signal client the request is dropped silently, so callers that need an answer must
    // set their own timer.
    if (signal) signal->send(request);
  }
  void send_ping();
  void disconnect(DisconnectReason reason, std::string message, bool tell_server);
  void teardown();
  void when_closed(std::function<void()> done);

  void start_publish(std::shared_ptr<LocalVideoTrack> track, VideoEncoding encoding,
                     TrackSource source, std::function<void(Expected<LocalTrackPublication>)> done);
  void wait_publisher_connected(std::function<void(Expected<void>)> done);
};

// ---------------------------------------------------------------------------------------------
// Connecting

void Room::impl::start_connect(const std::string& url, const std::string& token) {
  SignalParams params;
  params.token = token;
  params.auto_subscribe = options.auto_subscribe;
  params.adaptive_stream = options.adaptive_stream;
  params.sdk_version = KELMO_LIVEKIT_SDK_VERSION;
  params.protocol = kProtocolVersion;
  params.os = "linux";
  params.os_version = os_version();
  auto urls = make_signal_urls(url, params);
  // A URL that cannot be used ends the join here, before a timer or a connection exists.
  if (!urls) {
    finish_connect(unexpected(urls.error()));
    return;
  }

  // Armed before the connection is opened, so one limit covers the WebSocket, the join response
  // and, where the subscriber is primary, its media connection.
  connect_timer = loop.add_timer(options.connect_timeout, [this] {
    finish_connect(unexpected("timed out connecting to the server"));
    return false;
  });

  auto client = SignalClient::create(
      SignalClient::Callbacks{
          [this](const lk::SignalResponse& response) { on_response(response); },
          [this](std::string reason) { on_lost(DisconnectReason::SignalLost, reason); }},
      options.tls_ca_file);
  if (!client) {
    finish_connect(unexpected(client.error()));
    return;
  }
  signal = std::move(*client);
  signal->open(*urls, [this](Expected<void> opened) {
    if (!opened) finish_connect(unexpected(opened.error()));
    // Otherwise the join response comes next.
  });
}

void Room::impl::finish_connect(Expected<void> result) {
  // The timer, a signalling error and a media failure can all report on the same join. The first
  // one takes connect_done away and later ones return here, so the promise behind it is set once.
  if (!connect_done) return;
  connect_timer.reset();
  // Emptied before it is called at the end, so the join already counts as answered while the rest
  // of this method runs.
  auto done = std::exchange(connect_done, nullptr);
  if (result) {
    phase = Phase::Connected;
    connected = true;
  } else {
    phase = Phase::Closed;
    // A failed join leaves nothing behind; the caller never sees a room. Later, not here: this
    // may run inside a callback of what teardown() destroys.
    if (signal) signal->close({});
    loop.post([this] { teardown(); });
  }
  done(std::move(result));
}

void Room::impl::on_join(const lk::JoinResponse& join) {
  {
    std::lock_guard lock(info_mutex);
    room_name = join.room().name();
    room_sid = join.room().sid();
    identity = join.participant().identity();
    participant_sid = join.participant().sid();
  }
  // Read before the connections are made, because on_pc_state uses it to decide whether a
  // connected subscriber completes the join.
  subscriber_primary = join.subscriber_primary();

  std::vector<IceServer> servers;
  for (const auto& s : join.ice_servers()) {
    servers.push_back(IceServer{{s.urls().begin(), s.urls().end()}, s.username(), s.credential()});
  }
  WebrtcbinIce ice = webrtcbin_ice(servers);
  // The server can demand that media goes through a relay; this is copied into the settings both
  // connections share.
  ice.force_relay = join.client_configuration().force_relay() == lk::ENABLED;
  // The lambda borrows locals by reference, which is fine while on_join runs. The callbacks inside
  // outlive it and therefore capture just this and target, by value.
  auto make_pc = [&](const char* name, lk::SignalTarget target) {
    return PeerConnection::create(
        name, loop.dispatcher(), ice,
        PeerConnection::Callbacks{[this, target](std::string candidate) {
                                    lk::SignalRequest request;
                                    request.mutable_trickle()->set_candidateinit(candidate);
                                    // Both connections share one signalling channel, so the target
                                    // tells the server which of them the candidate belongs to.
                                    request.mutable_trickle()->set_target(target);
                                    send(std::move(request));
                                  },
                                  [this, target](PcState state) { on_pc_state(target, state); },
                                  [this](std::string error) {
                                    on_lost(DisconnectReason::MediaFailed,
                                            "the media pipeline failed: " + error);
                                  }});
  };
  auto sub = make_pc("livekit-subscriber", lk::SUBSCRIBER);
  if (!sub) {
    finish_connect(unexpected(sub.error()));
    return;
  }
  // From here on on_response no longer treats messages as the first one, so the server's offer and
  // candidates are handled while the phase is still Connecting.
  subscriber = std::move(*sub);
  auto pub = make_pc("livekit-publisher", lk::PUBLISHER);
  if (!pub) {
    finish_connect(unexpected(pub.error()));
    return;
  }
  publisher = std::move(*pub);

  // Keep-alive as the join response asks: a ping every interval; no answer for the timeout
  // means the server is gone.
  ping_interval_us = static_cast<gint64>(join.ping_interval()) * G_USEC_PER_SEC;
  ping_timeout_us = static_cast<gint64>(join.ping_timeout()) * G_USEC_PER_SEC;
  // An interval of 0 turns keep-alive off altogether, including the timeout check, since without
  // pings no pongs can be expected.
  if (ping_interval_us > 0) {
    // Counting as if a pong had just come gives the server a full timeout from the join. Setting
    // the last ping to 0 makes it long overdue, so the first tick of the timer sends one.
    last_pong_us = g_get_monotonic_time();
    last_ping_us = 0;
    // The tick is finer than the interval, which the server gives in whole seconds. A ping thus
    // goes out at most about 250 ms late, and a timeout is noticed just as soon.
    ping_timer = loop.add_timer(std::chrono::milliseconds(250), [this] {
      const gint64 now = g_get_monotonic_time();
      if (ping_timeout_us > 0 && now - last_pong_us > ping_timeout_us) {
        on_lost(DisconnectReason::PingTimeout, "the server stopped answering pings");
        return false;
      }
      if (now - last_ping_us >= ping_interval_us) send_ping();
      return true;
    });
  }

  // With the subscriber connection primary, the room is joined once the server's offer on it has
  // been answered and the connection is up; otherwise the join response is enough.
  if (!subscriber_primary) finish_connect({});
}

void Room::impl::send_ping() {
  // Stamped before sending, so the next interval counts from this attempt even if there is no
  // signal client to take it.
  last_ping_us = g_get_monotonic_time();
  const int64_t now_ms = g_get_real_time() / 1000;
  // Both forms, as LiveKit's clients send them, for old and new servers.
  lk::SignalRequest ping;
  ping.set_ping(now_ms);
  send(std::move(ping));
  lk::SignalRequest ping_req;
  ping_req.mutable_ping_req()->set_timestamp(now_ms);
  // Reports the round trip measured from an earlier pong; it is 0 until the first one with a
  // timestamp has arrived.
  ping_req.mutable_ping_req()->set_rtt(rtt_ms);
  send(std::move(ping_req));
}

void Room::impl::on_response(const lk::SignalResponse& response) {
  // Messages can still arrive during the closing handshake; acting on them would start work on
  // connections about to be torn down.
  if (phase == Phase::Closed) return;
  if (phase == Phase::Connecting && !subscriber) {
    // The first message decides the join.
    if (response.has_join()) {
      on_join(response.join());
    } else if (response.has_leave()) {
      finish_connect(unexpected("the server refused to let the participant join: " +
                                leave_text(response.leave().reason())));
    } else {
      finish_connect(unexpected("the server did not answer with a join response"));
    }
    return;
  }
  switch (response.message_case()) {
    case lk::SignalResponse::kOffer:
      on_server_offer(response.offer());
      break;
    case lk::SignalResponse::kAnswer:
      // An id of 0 on either side matches any answer, which admits servers that do not echo ids.
      // Otherwise an answer to offer 1 is ignored while offer 2 is waiting, for example after the
      // first one timed out.
      if (pending_answer && (pending_answer->offer_id == 0 || response.answer().id() == 0 ||
                             response.answer().id() == pending_answer->offer_id)) {
        // Moved out first, so the slot is free and its timer goes with the entry when this case
        // ends.
        auto pending = std::move(pending_answer);
        pending->done(response.answer().sdp());
      }
      break;
    case lk::SignalResponse::kTrickle:
      on_trickle(response.trickle());
      break;
    case lk::SignalResponse::kTrackPublished: {
      const auto& published = response.track_published();
      auto pending =
          take_if(pending_tracks, [&](const PendingTrack& t) { return t.cid == published.cid(); });
      if (pending) pending->done(published.track());
      break;
    }
    case lk::SignalResponse::kRequestResponse: {
      const auto& answer = response.request_response();
      // An OK response is not the confirmation: the track stays pending until TrackPublished
      // brings its details. Refusals of requests other than adding a track are ignored.
      if (answer.reason() != lk::RequestResponse::OK && answer.has_add_track()) {
        auto pending = take_if(pending_tracks, [&](const PendingTrack& t) {
          return t.cid == answer.add_track().cid();
        });
        if (pending) {
          pending->done(unexpected("the server refused the track: " +
                                   (answer.message().empty()
                                        ? lk::RequestResponse::Reason_Name(answer.reason())
                                        : answer.message())));
        }
      }
      break;
    }
    case lk::SignalResponse::kLeave:
      on_lost(DisconnectReason::ServerRequest, leave_text(response.leave().reason()));
      break;
    case lk::SignalResponse::kPong:
      last_pong_us = g_get_monotonic_time();
      break;
    case lk::SignalResponse::kPongResp:
      last_pong_us = g_get_monotonic_time();
      // A ping stamped 5000 and answered at 5045 gives 45 ms. If the system clock was set back
      // meanwhile the difference is negative and counts as 0.
      rtt_ms = std::max<int64_t>(
          0, g_get_real_time() / 1000 - response.pong_resp().last_ping_timestamp());
      break;
    default:
      // Participant, room, quality and speaker updates: nothing this client shows.
      break;
  }
}

void Room::impl::on_server_offer(const lk::SessionDescription& offer) {
  // The server offers on the subscriber connection, also without automatic subscription: it
  // carries the server's data channels and is the primary connection.
  if (!subscriber) return;
  const uint32_t id = offer.id();
  subscriber->answer_offer(offer.sdp(), [this, id](Expected<std::string> answer) {
    // The answer is made asynchronously and the room may have closed by then; the reply would be
    // pointless and an error already has its reason.
    if (phase == Phase::Closed) return;
    if (!answer) {
      on_lost(DisconnectReason::MediaFailed,
              "could not answer the server's media offer: " + answer.error());
      return;
    }
    lk::SignalRequest request;
    request.mutable_answer()->set_type("answer");
    request.mutable_answer()->set_sdp(*answer);
    // Echoes the offer's id, so the server can tell which of its offers this answers.
    request.mutable_answer()->set_id(id);
    send(std::move(request));
  });
}

void Room::impl::on_trickle(const lk::TrickleRequest& trickle) {
  auto candidate = parse_candidate_init(trickle.candidateinit());
  // A candidate that cannot be parsed is skipped without ending the session, as others may still
  // connect.
  if (!candidate) return;
  // Targets other than PUBLISHER go to the subscriber. The pointer is null until that connection
  // has been created, and the candidate is then dropped.
  PeerConnection* pc = trickle.target() == lk::PUBLISHER ? publisher.get() : subscriber.get();
  if (pc) pc->add_remote_candidate(*candidate);
}

void Room::impl::on_pc_state(lk::SignalTarget target, PcState state) {
  if (phase == Phase::Closed) return;
  if (state == PcState::Connected) {
    if (target == lk::SUBSCRIBER && phase == Phase::Connecting && subscriber_primary) {
      finish_connect({});
    }
    if (target == lk::PUBLISHER) {
      // Taken out of the member before they run, because a callback may wait again and add to the
      // list being walked.
      auto waiters = std::move(publisher_waiters);
      publisher_waiters.clear();
      for (auto& w : waiters) w->done({});
    }
    return;
  }
  // Disconnected is deliberately not in this test: ICE can recover from it, whereas Failed and
  // Closed end the room.
  if (state == PcState::Failed || state == PcState::Closed) {
    on_lost(DisconnectReason::MediaFailed, target == lk::SUBSCRIBER
                                               ? "the media connection from the server failed"
                                               : "the media connection to the server failed");
  }
}

void Room::impl::on_lost(DisconnectReason reason, const std::string& message) {
  // The same loss has two outcomes: during the join it becomes the error connect() returns, later
  // a Disconnected event on the stream. The server is not sent a leave in either case.
  if (phase == Phase::Connecting) {
    finish_connect(unexpected(message));
    return;
  }
  disconnect(reason, message, false);
}

// ---------------------------------------------------------------------------------------------
// Leaving

void Room::impl::disconnect(DisconnectReason reason, std::string message, bool tell_server) {
  if (phase == Phase::Closed) return;
  // Set before any callback runs. Those callbacks can lead back here or try to publish again, and
  // both then find the room closed.
  phase = Phase::Closed;
  connected = false;
  ping_timer.reset();

  // Whatever was waiting learns why.
  const std::string why = "disconnected from the room: " + message;
  // Each list is emptied before its callbacks run. The callbacks take their tracks back out of the
  // publisher, which still exists because teardown runs in a later turn of the loop.
  for (auto& pending : std::exchange(pending_tracks, {})) pending->done(unexpected(why));
  if (auto pending = std::move(pending_answer)) pending->done(unexpected(why));
  for (auto& waiter : std::exchange(publisher_waiters, {})) waiter->done(unexpected(why));

  if (tell_server && signal && signal->is_open()) {
    lk::SignalRequest leave;
    leave.mutable_leave()->set_can_reconnect(false);
    leave.mutable_leave()->set_reason(lk::CLIENT_INITIATED);
    leave.mutable_leave()->set_action(lk::LeaveRequest::DISCONNECT);
    send(std::move(leave));
  }
  // Runs from the handshake timer or from the signal client's close callback, whichever comes
  // first; the other finds torn_down set. Reason and message are copied in, as this method has
  // returned by then.
  auto finish = [this, reason, message] {
    close_timer.reset();
    if (torn_down) return;
    teardown();
    events->push(RoomEvent{RoomEvent::Kind::Disconnected, reason, message});
    // The event must go in before the stream ends, or the reader would see the end without the
    // reason for it.
    events->end();
    for (auto& done : std::exchange(closed_waiters, {})) done();
  };
  // The leave goes out before the closing handshake; the handshake gets a little time.
  close_timer = loop.add_timer(kCloseHandshakeTimeout, [finish] {
    finish();
    return false;
  });
  if (signal) {
    // Posted instead of called directly, because finish destroys the signal client, which would
    // still be inside its own callback.
    signal->close([this, finish] { loop.post(finish); });
  } else {
    loop.post(finish);
  }
}

void Room::impl::teardown() {
  if (torn_down) return;
  torn_down = true;
  connect_timer.reset();
  ping_timer.reset();
  close_timer.reset();
  // Entries still present are dropped without calling done. On the usual way here disconnect has
  // already answered them.
  pending_tracks.clear();
  pending_answer.reset();
  publisher_waiters.clear();
  // The publisher's pipeline stops before the encoders leave their sources.
  publisher.reset();
  published.clear();
  subscriber.reset();
  signal.reset();
}

void Room::impl::when_closed(std::function<void()> done) {
  // Covers a room that was lost earlier: if teardown is over, no later step would run the waiter,
  // so it is called at once.
  if (torn_down) {
    done();
    return;
  }
  closed_waiters.push_back(std::move(done));
}

// ---------------------------------------------------------------------------------------------
// Publishing

void Room::impl::wait_publisher_connected(std::function<void(Expected<void>)> done) {
  // A further track reuses the connection the first one brought up, so its publication completes
  // here without waiting.
  if (publisher && publisher->state() == PcState::Connected) {
    done({});
    return;
  }
  auto waiter = std::make_unique<PublisherWaiter>();
  PublisherWaiter* raw = waiter.get();
  waiter->done = std::move(done);
  // The raw pointer serves just to find the entry and is not dereferenced before it is found. The
  // address stays the same when the vector grows, because the vector holds pointers.
  waiter->timer = loop.add_timer(kMediaConnectTimeout, [this, raw] {
    auto w = take_if(publisher_waiters, [raw](const PublisherWaiter& w) { return &w == raw; });
    if (w) w->done(unexpected("the media connection to the server did not come up"));
    return false;
  });
  publisher_waiters.push_back(std::move(waiter));
}

void Room::impl::start_publish(std::shared_ptr<LocalVideoTrack> track, VideoEncoding encoding,
                               TrackSource source,
                               std::function<void(Expected<LocalTrackPublication>)> done) {
  // Checked again on the loop: the room may have been lost between publish_track's own check and
  // this task.
  if (phase != Phase::Connected || !publisher) {
    done(unexpected("not connected to the room"));
    return;
  }
  media::gst::Vp9EncoderSettings settings;
  settings.max_bitrate_bps = encoding.max_bitrate;
  settings.max_framerate = encoding.max_framerate;
  settings.payload_type = kVp9PayloadType;
  auto encoder = media::gst::Vp9RtpEncoder::create(track->source(), settings);
  if (!encoder) {
    done(unexpected(encoder.error()));
    return;
  }
  std::string stream_id;
  {
    // Copied under the lock, which is released before the pipeline is touched.
    std::lock_guard lock(info_mutex);
    stream_id = participant_sid;
  }
  auto codec = (*encoder)->rtp_caps();
  auto cid = publisher->add_video_sender((*encoder)->element(), codec.get(), stream_id);
  if (!cid) {
    done(unexpected(cid.error()));
    return;
  }
  GstElement* branch = (*encoder)->element();
  // Moving the encoder's owner leaves its element where it is, so branch stays usable, both to
  // unlink the element and to find this entry again.
  published.push_back(Published{track, std::move(*encoder), *cid});

  // A failure after this point takes the track out again.
  auto fail = [this, branch, done](const std::string& error) {
    // Unlinked first, then erased: erasing the entry destroys the encoder, whose element the
    // pipeline would otherwise still be using.
    if (publisher) publisher->remove_video_sender(branch);
    std::erase_if(published, [&](const Published& p) { return p.encoder->element() == branch; });
    done(unexpected(error));
  };

  // The size the room shows: the pictures' own when they flow already, else the nominal one.
  const auto size =
      track->source()->last_frame_size().value_or(track->source()->nominal_resolution());
  lk::SignalRequest request;
  auto* add = request.mutable_add_track();
  // The same id stands in the SDP, which lets the server match this announcement with the media
  // section of the later offer. Its confirmation also comes back under this cid.
  add->set_cid(*cid);
  add->set_name(track->name());
  add->set_type(lk::VIDEO);
  add->set_source(to_proto(source));
  add->set_width(size.width);
  add->set_height(size.height);
  add->set_muted(false);
  add->set_encryption(lk::Encryption::NONE);
  auto* layer = add->add_layers();
  layer->set_quality(lk::HIGH);
  layer->set_width(size.width);
  layer->set_height(size.height);
  // Limited because the field has 32 bits. The default 2,500,000 passes unchanged; 5,000,000,000
  // becomes 4,294,967,295, where a plain cast would wrap to 705,032,704.
  layer->set_bitrate(static_cast<uint32_t>(std::min<uint64_t>(encoding.max_bitrate, UINT32_MAX)));
  auto* codec_entry = add->add_simulcast_codecs();
  codec_entry->set_codec("vp9");
  codec_entry->set_cid(*cid);
  send(std::move(request));

  auto pending = std::make_unique<PendingTrack>();
  PendingTrack* raw = pending.get();
  pending->cid = *cid;
  pending->timer = loop.add_timer(kTrackConfirmTimeout, [this, raw] {
    auto p = take_if(pending_tracks, [raw](const PendingTrack& t) { return &t == raw; });
    if (p) p->done(unexpected("the server did not confirm the track in time"));
    return false;
  });
  // Runs once the server has confirmed or refused the track, or the wait ended. Values the server
  // left empty are filled in from what was asked for.
  pending->done = [this, fail, done, track, source](Expected<lk::TrackInfo> info) {
    if (!info) {
      fail(info.error());
      return;
    }
    LocalTrackPublication publication;
    publication.sid = info->sid();
    publication.name = info->name().empty() ? track->name() : info->name();
    publication.source = info->source() == lk::UNKNOWN ? source : from_proto(info->source());
    publication.mime_type = info->mime_type().empty() ? "video/VP9" : info->mime_type();
    publication.width = info->width();
    publication.height = info->height();
    // Now the offer that carries the track.
    publisher->create_offer([this, fail, done, publication](Expected<std::string> offer) {
      // At this moment the publication is in neither pending_tracks nor pending_answer, so
      // disconnect could not tell it. The check makes it fail by itself; the one after
      // accept_answer does the same.
      if (phase != Phase::Connected) {
        fail("disconnected from the room");
        return;
      }
      if (!offer) {
        fail("could not create the media offer: " + offer.error());
        return;
      }
      lk::SignalRequest request;
      request.mutable_offer()->set_type("offer");
      request.mutable_offer()->set_sdp(*offer);
      // Incremented before use, so the first offer carries 1 and none of the early ones is
      // mistaken for having no id.
      request.mutable_offer()->set_id(++last_offer_id);
      send(std::move(request));

      // Stored after the offer is sent and before control returns to the loop, so the slot is
      // ready when the answer is handled there.
      pending_answer = std::make_unique<PendingAnswer>();
      pending_answer->offer_id = last_offer_id;
      pending_answer->timer = loop.add_timer(kAnswerTimeout, [this] {
        if (auto p = std::move(pending_answer)) {
          p->done(unexpected("the server did not answer the media offer in time"));
        }
        return false;
      });
      pending_answer->done = [this, fail, done, publication](Expected<std::string> answer) {
        if (!answer) {
          fail(answer.error());
          return;
        }
        publisher->accept_answer(*answer, [this, fail, done, publication](Expected<void> set) {
          if (phase != Phase::Connected) {
            fail("disconnected from the room");
            return;
          }
          if (!set) {
            fail("the server's media answer was not accepted: " + set.error());
            return;
          }
          // An accepted answer does not mean that media can flow yet. The publication succeeds
          // once the ICE and DTLS connection is up, else the track is taken out again.
          wait_publisher_connected([fail, done, publication](Expected<void> up) {
            if (!up) {
              fail(up.error());
              return;
            }
            done(publication);
          });
        });
      };
    });
  };
  pending_tracks.push_back(std::move(pending));
}

// ---------------------------------------------------------------------------------------------
// Public side

Room::Room(std::unique_ptr<impl> m) : m_impl(std::move(m)), participant_(*this) {}

// close() does nothing the second time, so a Room closed explicitly is not closed twice. The
// participant refers back to this Room, whose address must therefore stay fixed.
Room::~Room() { close(); }

Expected<Connection> Room::connect(const std::string& url, const std::string& token,
                                   const RoomOptions& options) {
  media::gst::ensure_initialised();
  auto m = std::make_unique<impl>();
  m->options = options;
  impl* core = m.get();
  auto result = shared_promise<Expected<void>>();
  auto future = result->get_future();
  // The raw pointer stays valid because this function owns the impl and stops the loop before
  // giving it up on a failure.
  core->loop.post([core, url, token, result] {
    core->connect_done = [result](Expected<void> r) { result->set_value(std::move(r)); };
    core->start_connect(url, token);
  });
  // The loop answers at connect_timeout at the latest; the margin covers a stuck loop.
  if (future.wait_for(options.connect_timeout + std::chrono::seconds(5)) !=
      std::future_status::ready) {
    core->loop.stop([core] { core->teardown(); });
    return unexpected("timed out connecting to the server");
  }
  Expected<void> joined = future.get();
  if (!joined) {
    // The failed join has posted a teardown of its own; whichever runs first does the work.
    // Running it on the loop here makes sure it is done before the impl is destroyed.
    core->loop.stop([core] { core->teardown(); });
    return unexpected(joined.error());
  }
  auto events = m->events;
  auto room = std::make_shared<Room>(std::move(m));
  return Connection{std::move(room), EventStream(std::move(events))};
}

std::string Room::name() const {
  // The loop writes these strings when the join response arrives, so readers on other threads copy
  // them under the same lock.
  std::lock_guard lock(m_impl->info_mutex);
  return m_impl->room_name;
}

std::string Room::sid() const {
  std::lock_guard lock(m_impl->info_mutex);
  return m_impl->room_sid;
}

bool Room::is_connected() const { return m_impl->connected; }

void Room::close() {
  impl* core = m_impl.get();
  // Held for the whole close: a second caller waits until the first has finished and then returns,
  // so the room is closed for both.
  std::lock_guard lock(core->close_mutex);
  if (core->closed) return;
  core->closed = true;
  auto finished = shared_promise<void>();
  auto future = finished->get_future();
  core->loop.post([core, finished] {
    // Does nothing if the room is already lost. The waiter is added in the same task, so teardown
    // cannot slip in between the two calls.
    core->disconnect(DisconnectReason::ClientInitiated, "the room was closed", true);
    core->when_closed([finished] { finished->set_value(); });
  });
  future.wait_for(kCloseWait);
  // Whatever is left is released on the loop before it stops.
  core->loop.stop([core] {
    // True when the wait above ran out before the loop had torn down. Otherwise the stream already
    // holds a Disconnected event, and a second one must not follow.
    if (!core->torn_down) {
      core->teardown();
      core->events->push(RoomEvent{RoomEvent::Kind::Disconnected, DisconnectReason::ClientInitiated,
                                   "the room was closed"});
    }
    core->events->end();
  });
}

std::string LocalParticipant::identity() const {
  std::lock_guard lock(room_.m_impl->info_mutex);
  return room_.m_impl->identity;
}

std::string LocalParticipant::sid() const {
  std::lock_guard lock(room_.m_impl->info_mutex);
  return room_.m_impl->participant_sid;
}

Expected<LocalTrackPublication> LocalParticipant::publish_track(
    const std::shared_ptr<LocalVideoTrack>& track, const TrackPublishOptions& options) {
  if (!track) return unexpected("no track to publish");
  if (options.video_codec != VideoCodec::VP9) {
    return unexpected("this client publishes video in VP9 only");
  }
  if (options.simulcast) return unexpected("this client publishes a single encoding only");
  const VideoEncoding encoding = options.video_encoding.value_or(kDefaultScreenShareEncoding);
  if (encoding.max_bitrate == 0) return unexpected("the maximum bitrate must be above 0");
  // Written as a negation so that NaN is refused too; a plain comparison with <= 0 would let it
  // through.
  if (!(encoding.max_framerate > 0)) return unexpected("the maximum frame rate must be above 0");

  Room::impl* core = room_.m_impl.get();
  // Held until the result is in, so a second caller waits its turn, possibly for as long as
  // kPublishWait.
  std::lock_guard lock(core->publish_mutex);
  if (!core->connected) return unexpected("not connected to the room");
  auto result = shared_promise<Expected<LocalTrackPublication>>();
  auto future = result->get_future();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  core->loop.post([core, track, encoding, source = options.source, result, answered] {
    core->start_publish(track, encoding, source,
                        [result, answered](Expected<LocalTrackPublication> r) {
                          // A promise may be set once and throws on a second attempt. The first
                          // outcome wins and later ones are dropped.
                          if (!answered->exchange(true)) result->set_value(std::move(r));
                        });
  });
  if (future.wait_for(kPublishWait) != std::future_status::ready) {
    return unexpected("publishing the track timed out");
  }
  return future.get();
}

}  // namespace kelmo::platform::livekit
