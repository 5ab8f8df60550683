#include "platform/livekit/room.hpp"

#include <glib.h>
#include <sys/utsname.h>

#include <atomic>
#include <mutex>
#include <variant>
#include <vector>

#include "livekit_rtc.pb.h"
#include "platform/livekit/client_loop.hpp"
#include "platform/livekit/event_queue.hpp"
#include "platform/livekit/keep_alive.hpp"
#include "platform/livekit/peer_connection.hpp"
#include "platform/livekit/pending.hpp"
#include "platform/livekit/protocol.hpp"
#include "platform/livekit/signal_client.hpp"
#include "platform/livekit/signal_url.hpp"
#include "platform/media/gst/gstreamer.hpp"
#include "platform/media/gst/vp9_rtp_encoder.hpp"

#ifndef KELMO_LIVEKIT_SDK_VERSION
#define KELMO_LIVEKIT_SDK_VERSION "0.0.0"
#endif

namespace kelmo::platform::livekit {

namespace lk = ::livekit;

namespace {

constexpr auto kTrackConfirmTimeout = std::chrono::seconds(10);
constexpr auto kAnswerTimeout = std::chrono::seconds(10);
constexpr auto kMediaConnectTimeout = std::chrono::seconds(15);
constexpr auto kPublishWait = std::chrono::seconds(40);
// How long a close waits for the server to take the leave and the WebSocket's closing handshake.
constexpr auto kCloseHandshakeTimeout = std::chrono::milliseconds(1500);
constexpr auto kCloseWait = std::chrono::seconds(6);
// LiveKit's default encoding for a screen share (its h1080fps15 preset).
constexpr VideoEncoding kDefaultScreenShareEncoding{2'500'000, 15.0};
constexpr int kVp9PayloadType = 96;
// Connecting answers at connect_timeout at the latest; the margin covers a stuck loop.
constexpr auto kConnectWaitMargin = std::chrono::seconds(5);

std::string os_version() {
  utsname name{};
  if (uname(&name) != 0) return {};
  return name.release;
}

}  // namespace

struct Room::impl {
  impl() : loop("kelmo-livekit"), events(std::make_shared<EventStream::impl>()) {}

  ClientLoop loop;
  std::shared_ptr<EventStream::impl> events;
  RoomOptions options;

  // ---- Loop thread only. ----
  enum class Phase { Connecting, Connected, Closed };
  Phase phase = Phase::Connecting;
  std::unique_ptr<SignalClient> signal;
  std::unique_ptr<PeerConnection> publisher;
  std::unique_ptr<PeerConnection> subscriber;
  bool subscriber_primary = false;
  std::function<void(Expected<void>)> connect_done;
  LoopSource connect_timer;
  KeepAlive keep_alive;

  // What the publish steps wait for: the server's confirmation of a track (by cid), its answer
  // to an offer (by offer id, 0 matching any) and the publisher connection coming up.
  PendingReplies<lk::TrackInfo, std::string> pending_tracks;
  PendingReplies<std::string, uint32_t> pending_answers;
  PendingReplies<void, std::monostate> publisher_waiters;
  uint32_t last_offer_id = 0;

  struct Published {
    std::shared_ptr<LocalVideoTrack> track;
    std::unique_ptr<media::gst::Vp9RtpEncoder> encoder;
    std::string cid;
  };
  std::vector<Published> published;

  // One publication on its way through the publish steps.
  struct Publishing {
    std::shared_ptr<LocalVideoTrack> track;
    VideoEncoding encoding;
    TrackSource source = TrackSource::Unknown;
    std::function<void(Expected<LocalTrackPublication>)> done;
    GstElement* branch = nullptr;  // once the sender is added
    std::string cid;
    LocalTrackPublication publication;
  };
  using PublishingPtr = std::shared_ptr<Publishing>;

  bool torn_down = false;
  std::vector<std::function<void()>> closed_waiters;
  LoopSource close_timer;

  // ---- Any thread. ----
  mutable std::mutex info_mutex;
  std::string room_name;
  std::string room_sid;
  std::string identity;
  std::string participant_sid;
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
    if (signal) signal->send(request);
  }
  void disconnect(DisconnectReason reason, std::string message, bool tell_server);
  void teardown();
  void when_closed(std::function<void()> done);

  // The publish flow, one step each: add the sender, announce the track, offer the media, take
  // the answer, wait for the connection. Every failure goes through fail_publish.
  void start_publish(PublishingPtr p);
  Expected<void> add_sender(Publishing& p);
  void announce_track(PublishingPtr p);
  void offer_media(PublishingPtr p, Expected<lk::TrackInfo> info);
  void send_offer(PublishingPtr p, Expected<std::string> offer);
  void take_answer(PublishingPtr p, Expected<std::string> answer);
  void await_publisher(PublishingPtr p, Expected<void> accepted);
  void finish_publish(PublishingPtr p, Expected<void> up);
  void fail_publish(Publishing& p, const std::string& error);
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
  params.protocol = protocol::kVersion;
  params.os = "linux";
  params.os_version = os_version();
  auto urls = make_signal_urls(url, params);
  if (!urls) {
    finish_connect(unexpected(urls.error()));
    return;
  }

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
  if (!connect_done) return;
  connect_timer.reset();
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
  subscriber_primary = join.subscriber_primary();

  std::vector<IceServer> servers;
  for (const auto& s : join.ice_servers()) {
    servers.push_back(IceServer{{s.urls().begin(), s.urls().end()}, s.username(), s.credential()});
  }
  WebrtcbinIce ice = webrtcbin_ice(servers);
  ice.force_relay = join.client_configuration().force_relay() == lk::ENABLED;
  auto make_pc = [&](const char* name, lk::SignalTarget target) {
    return PeerConnection::create(
        name, loop.dispatcher(), ice,
        PeerConnection::Callbacks{
            [this, target](std::string candidate) { send(protocol::trickle(candidate, target)); },
            [this, target](PcState state) { on_pc_state(target, state); },
            [this](std::string error) {
              on_lost(DisconnectReason::MediaFailed, "the media pipeline failed: " + error);
            }});
  };
  auto sub = make_pc("livekit-subscriber", lk::SUBSCRIBER);
  if (!sub) {
    finish_connect(unexpected(sub.error()));
    return;
  }
  subscriber = std::move(*sub);
  auto pub = make_pc("livekit-publisher", lk::PUBLISHER);
  if (!pub) {
    finish_connect(unexpected(pub.error()));
    return;
  }
  publisher = std::move(*pub);

  keep_alive.start(
      loop, std::chrono::seconds(join.ping_interval()), std::chrono::seconds(join.ping_timeout()),
      [this](int64_t now_ms, int64_t rtt_ms) {
        send(protocol::ping(now_ms));
        send(protocol::ping_req(now_ms, rtt_ms));
      },
      [this] { on_lost(DisconnectReason::PingTimeout, "the server stopped answering pings"); });

  // With the subscriber connection primary, the room is joined once the server's offer on it has
  // been answered and the connection is up; otherwise the join response is enough.
  if (!subscriber_primary) finish_connect({});
}

void Room::impl::on_response(const lk::SignalResponse& response) {
  if (phase == Phase::Closed) return;
  if (phase == Phase::Connecting && !subscriber) {
    // The first message decides the join.
    if (response.has_join()) {
      on_join(response.join());
    } else if (response.has_leave()) {
      finish_connect(unexpected("the server refused to let the participant join: " +
                                protocol::leave_text(response.leave().reason())));
    } else {
      finish_connect(unexpected("the server did not answer with a join response"));
    }
    return;
  }
  switch (response.message_case()) {
    case lk::SignalResponse::kOffer:
      on_server_offer(response.offer());
      break;
    case lk::SignalResponse::kAnswer: {
      const uint32_t id = response.answer().id();
      pending_answers.settle_if(
          [id](uint32_t offer_id) { return offer_id == 0 || id == 0 || id == offer_id; },
          response.answer().sdp());
      break;
    }
    case lk::SignalResponse::kTrickle:
      on_trickle(response.trickle());
      break;
    case lk::SignalResponse::kTrackPublished: {
      const auto& published = response.track_published();
      pending_tracks.settle_if([&](const std::string& cid) { return cid == published.cid(); },
                               published.track());
      break;
    }
    case lk::SignalResponse::kRequestResponse: {
      const auto& answer = response.request_response();
      if (answer.reason() != lk::RequestResponse::OK && answer.has_add_track()) {
        pending_tracks.settle_if(
            [&](const std::string& cid) { return cid == answer.add_track().cid(); },
            unexpected(protocol::refusal_text(answer)));
      }
      break;
    }
    case lk::SignalResponse::kLeave:
      on_lost(DisconnectReason::ServerRequest, protocol::leave_text(response.leave().reason()));
      break;
    case lk::SignalResponse::kPong:
      keep_alive.on_pong();
      break;
    case lk::SignalResponse::kPongResp:
      keep_alive.on_pong_resp(response.pong_resp().last_ping_timestamp());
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
    if (phase == Phase::Closed) return;
    if (!answer) {
      on_lost(DisconnectReason::MediaFailed,
              "could not answer the server's media offer: " + answer.error());
      return;
    }
    send(protocol::answer(*answer, id));
  });
}

void Room::impl::on_trickle(const lk::TrickleRequest& trickle) {
  auto candidate = parse_candidate_init(trickle.candidateinit());
  if (!candidate) return;
  PeerConnection* pc = trickle.target() == lk::PUBLISHER ? publisher.get() : subscriber.get();
  if (pc) pc->add_remote_candidate(*candidate);
}

void Room::impl::on_pc_state(lk::SignalTarget target, PcState state) {
  if (phase == Phase::Closed) return;
  if (state == PcState::Connected) {
    if (target == lk::SUBSCRIBER && phase == Phase::Connecting && subscriber_primary) {
      finish_connect({});
    }
    if (target == lk::PUBLISHER) publisher_waiters.settle_all({});
    return;
  }
  if (state == PcState::Failed || state == PcState::Closed) {
    on_lost(DisconnectReason::MediaFailed, target == lk::SUBSCRIBER
                                               ? "the media connection from the server failed"
                                               : "the media connection to the server failed");
  }
}

void Room::impl::on_lost(DisconnectReason reason, const std::string& message) {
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
  phase = Phase::Closed;
  connected = false;
  keep_alive.stop();

  // Whatever was waiting learns why.
  const std::string why = "disconnected from the room: " + message;
  pending_tracks.fail_all(why);
  pending_answers.fail_all(why);
  publisher_waiters.fail_all(why);

  if (tell_server && signal && signal->is_open()) send(protocol::leave());
  auto finish = [this, reason, message] {
    close_timer.reset();
    if (torn_down) return;
    teardown();
    events->push(RoomEvent{RoomEvent::Kind::Disconnected, reason, message});
    events->end();
    for (auto& done : std::exchange(closed_waiters, {})) done();
  };
  // The leave goes out before the closing handshake; the handshake gets a little time.
  close_timer = loop.add_timer(kCloseHandshakeTimeout, [finish] {
    finish();
    return false;
  });
  if (signal) {
    signal->close([this, finish] { loop.post(finish); });
  } else {
    loop.post(finish);
  }
}

void Room::impl::teardown() {
  if (torn_down) return;
  torn_down = true;
  connect_timer.reset();
  keep_alive.stop();
  close_timer.reset();
  pending_tracks.clear();
  pending_answers.clear();
  publisher_waiters.clear();
  // The publisher's pipeline stops before the encoders leave their sources.
  publisher.reset();
  published.clear();
  subscriber.reset();
  signal.reset();
}

void Room::impl::when_closed(std::function<void()> done) {
  if (torn_down) {
    done();
    return;
  }
  closed_waiters.push_back(std::move(done));
}

// ---------------------------------------------------------------------------------------------
// Publishing

void Room::impl::start_publish(PublishingPtr p) {
  if (phase != Phase::Connected || !publisher) return fail_publish(*p, "not connected to the room");
  if (auto added = add_sender(*p); !added) return fail_publish(*p, added.error());
  announce_track(std::move(p));
}

Expected<void> Room::impl::add_sender(Publishing& p) {
  media::gst::Vp9EncoderSettings settings;
  settings.max_bitrate_bps = p.encoding.max_bitrate;
  settings.max_framerate = p.encoding.max_framerate;
  settings.payload_type = kVp9PayloadType;
  auto encoder = media::gst::Vp9RtpEncoder::create(p.track->source(), settings);
  if (!encoder) return unexpected(encoder.error());
  std::string stream_id;
  {
    std::lock_guard lock(info_mutex);
    stream_id = participant_sid;
  }
  auto codec = (*encoder)->rtp_caps();
  auto cid = publisher->add_video_sender((*encoder)->element(), codec.get(), stream_id);
  if (!cid) return unexpected(cid.error());
  // From here on a failure takes the track out again.
  p.branch = (*encoder)->element();
  p.cid = *cid;
  published.push_back(Published{p.track, std::move(*encoder), *cid});
  return {};
}

void Room::impl::announce_track(PublishingPtr p) {
  // The size the room shows: the pictures' own when they flow already, else the nominal one.
  const auto& source = p->track->source();
  const auto size = source->last_frame_size().value_or(source->nominal_resolution());
  send(protocol::add_track(p->cid, p->track->name(), p->source, size, p->encoding.max_bitrate));
  const std::string cid = p->cid;
  pending_tracks.wait(loop, cid, kTrackConfirmTimeout,
                      "the server did not confirm the track in time",
                      [this, p](Expected<lk::TrackInfo> info) { offer_media(p, std::move(info)); });
}

void Room::impl::offer_media(PublishingPtr p, Expected<lk::TrackInfo> info) {
  if (!info) return fail_publish(*p, info.error());
  p->publication = protocol::publication(*info, p->track->name(), p->source);
  // Now the offer that carries the track.
  publisher->create_offer(
      [this, p](Expected<std::string> offer) { send_offer(p, std::move(offer)); });
}

void Room::impl::send_offer(PublishingPtr p, Expected<std::string> offer) {
  if (phase != Phase::Connected) return fail_publish(*p, "disconnected from the room");
  if (!offer) return fail_publish(*p, "could not create the media offer: " + offer.error());
  send(protocol::offer(*offer, ++last_offer_id));
  pending_answers.wait(
      loop, last_offer_id, kAnswerTimeout, "the server did not answer the media offer in time",
      [this, p](Expected<std::string> answer) { take_answer(p, std::move(answer)); });
}

void Room::impl::take_answer(PublishingPtr p, Expected<std::string> answer) {
  if (!answer) return fail_publish(*p, answer.error());
  publisher->accept_answer(
      *answer, [this, p](Expected<void> accepted) { await_publisher(p, std::move(accepted)); });
}

void Room::impl::await_publisher(PublishingPtr p, Expected<void> accepted) {
  if (phase != Phase::Connected) return fail_publish(*p, "disconnected from the room");
  if (!accepted)
    return fail_publish(*p, "the server's media answer was not accepted: " + accepted.error());
  wait_publisher_connected([this, p](Expected<void> up) { finish_publish(p, std::move(up)); });
}

void Room::impl::finish_publish(PublishingPtr p, Expected<void> up) {
  if (!up) return fail_publish(*p, up.error());
  p->done(p->publication);
}

void Room::impl::fail_publish(Publishing& p, const std::string& error) {
  if (p.branch) {
    if (publisher) publisher->remove_video_sender(p.branch);
    std::erase_if(published,
                  [&](const Published& entry) { return entry.encoder->element() == p.branch; });
  }
  p.done(unexpected(error));
}

void Room::impl::wait_publisher_connected(std::function<void(Expected<void>)> done) {
  if (publisher && publisher->state() == PcState::Connected) {
    done({});
    return;
  }
  publisher_waiters.wait(loop, {}, kMediaConnectTimeout,
                         "the media connection to the server did not come up", std::move(done));
}

// ---------------------------------------------------------------------------------------------
// Public side

Room::Room(std::unique_ptr<impl> m) : m_impl(std::move(m)), participant_(*this) {}

Room::~Room() { close(); }

Expected<Connection> Room::connect(const std::string& url, const std::string& token,
                                   const RoomOptions& options) {
  media::gst::ensure_initialised();
  auto m = std::make_unique<impl>();
  m->options = options;
  impl* core = m.get();
  auto joined =
      run_and_wait<Expected<void>>(core->loop, options.connect_timeout + kConnectWaitMargin,
                                   [core, url, token](std::function<void(Expected<void>)> reply) {
                                     core->connect_done = std::move(reply);
                                     core->start_connect(url, token);
                                   });
  if (!joined || !*joined) {
    core->loop.stop([core] { core->teardown(); });
    return unexpected(joined ? joined->error() : std::string("timed out connecting to the server"));
  }
  auto events = m->events;
  auto room = std::make_shared<Room>(std::move(m));
  return Connection{std::move(room), EventStream(std::move(events))};
}

std::string Room::name() const {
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
  std::lock_guard lock(core->close_mutex);
  if (core->closed) return;
  core->closed = true;
  // Waited for a while only: whatever is left goes below, before the loop stops.
  run_and_wait<std::monostate>(
      core->loop, kCloseWait, [core](std::function<void(std::monostate)> reply) {
        core->disconnect(DisconnectReason::ClientInitiated, "the room was closed", true);
        core->when_closed([reply] { reply({}); });
      });
  core->loop.stop([core] {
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
  if (!(encoding.max_framerate > 0)) return unexpected("the maximum frame rate must be above 0");

  Room::impl* core = room_.m_impl.get();
  std::lock_guard lock(core->publish_mutex);
  if (!core->connected) return unexpected("not connected to the room");
  auto published = run_and_wait<Expected<LocalTrackPublication>>(
      core->loop, kPublishWait,
      [core, track, encoding,
       source = options.source](std::function<void(Expected<LocalTrackPublication>)> reply) {
        core->start_publish(std::make_shared<Room::impl::Publishing>(
            Room::impl::Publishing{track, encoding, source, std::move(reply), nullptr, {}, {}}));
      });
  if (!published) return unexpected("publishing the track timed out");
  return std::move(*published);
}

}  // namespace kelmo::platform::livekit
