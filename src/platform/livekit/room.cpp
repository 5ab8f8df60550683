#include "platform/livekit/room.hpp"

#include <glib.h>
#include <sys/utsname.h>

#include <array>
#include <atomic>
#include <cmath>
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
#include "platform/livekit/signal_replay.hpp"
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

// LiveKit's clients' default reconnect policy: the base delay before each resume attempt, with
// jitter; the room is given up after the last attempt.
using std::chrono::milliseconds;
constexpr std::array<milliseconds, 10> kResumeDelays{
    milliseconds(0),    milliseconds(300),  milliseconds(1200), milliseconds(2700),
    milliseconds(4800), milliseconds(7000), milliseconds(7000), milliseconds(7000),
    milliseconds(7000), milliseconds(7000)};
// The first attempt has no base delay: a random one below this spreads clients that lost the
// server together.
constexpr double kFirstResumeJitterMs = 500;
// How often a resume looks whether the media connections are up again.
constexpr auto kResumePoll = milliseconds(100);
// A media connection in trouble this long is taken as failed.
constexpr auto kMediaTroubleGrace = std::chrono::seconds(5);

// The delay before resume attempt `index` (from 0), as LiveKit's clients jitter it: the first
// anywhere below the jitter window, the others within half of their base delay either way.
milliseconds resume_delay(std::size_t index) {
  const milliseconds base = kResumeDelays[index];
  if (index == 0 && base.count() == 0) {
    return milliseconds(std::lround(g_random_double() * kFirstResumeJitterMs));
  }
  return milliseconds(std::lround(static_cast<double>(base.count()) * (0.5 + g_random_double())));
}

// Gives the kernel release, not the distribution's version, and an empty string if uname fails, so
// a failure here does not stop a join.
std::string os_version() {
  utsname name{};
  if (uname(&name) != 0) return {};
  return name.release;
}

}  // namespace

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
  // Resuming: the connection was lost and is being restored; the room is still connected.
  enum class Phase { Connecting, Connected, Resuming, Closed };
  Phase phase = Phase::Connecting;
  std::unique_ptr<SignalClient> signal;
  // A signal connection given up inside one of its own callbacks; destroyed later.
  std::unique_ptr<SignalClient> retired_signal;
  // Each signal connection's callbacks carry its number: a retired one's late calls are dropped.
  uint64_t signal_generation = 0;
  // What joining took, for resuming.
  std::string room_url;
  SignalParams signal_params;
  std::chrono::seconds ping_interval{0};
  std::chrono::seconds ping_timeout{0};
  std::unique_ptr<PeerConnection> publisher;
  std::unique_ptr<PeerConnection> subscriber;
  bool subscriber_primary = false;
  // The first message (the join response) has been taken.
  bool joined = false;
  // Off only when replaying signalling: the join makes no peer connections.
  bool with_media = true;
  std::function<void(Expected<void>)> connect_done;
  LoopSource connect_timer;
  KeepAlive keep_alive;

  // What the publish steps wait for: the server's confirmation of a track (by cid), its answer
  // to an offer (by offer id, 0 matching any) and the publisher connection coming up.
  PendingReplies<lk::TrackInfo, std::string> pending_tracks;
  PendingReplies<std::string, uint32_t> pending_answers;
  PendingReplies<void, std::monostate> publisher_waiters;
  uint32_t last_offer_id = 0;

  // Keeps the encoder alive for as long as its element is linked into the publisher's pipeline;
  // cid is the track id that the SDP carries.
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

  // A resume after a lost connection: attempts one after another, each a new signal connection
  // that resumes the participant and then an ICE restart of the media connections.
  struct Resume {
    DisconnectReason reason = DisconnectReason::SignalLost;  // what was lost, reported at the end
    std::string message;
    int reconnect_reason = protocol::kReconnectUnknown;
    std::size_t attempts = 0;
    bool attempt_running = false;
    bool awaiting_response = false;  // the new connection's first message decides
    std::string last_error;
    LoopSource delay;
    LoopSource deadline;
    LoopSource poll;
  };
  Resume resume;
  // Changes with every attempt's start and end: steps of an attempt that ended do nothing.
  uint64_t resume_attempt_id = 0;
  LoopSource media_grace;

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
  void on_leave(const lk::LeaveRequest& leave);
  // A connection was lost: connecting fails, a connected room resumes, a resume tries again.
  void on_lost(DisconnectReason reason, const std::string& message, int reconnect_reason);
  // Something a resume cannot mend (the media pipeline failed).
  void on_broken(DisconnectReason reason, const std::string& message);
  void send(lk::SignalRequest request) {
    if (signal) signal->send(request);
  }
  Expected<void> open_signal(const SignalParams& params, std::function<void(Expected<void>)> done);
  void retire_signal();
  void start_keep_alive();

  // The resume, one step each: schedule an attempt, open the resuming connection, take its first
  // message, restart the publisher's ICE, wait for the media connections. An attempt that fails
  // goes through resume_attempt_failed; the last one gives up with the original reason.
  void begin_resume(DisconnectReason reason, const std::string& message, int reconnect_reason);
  void schedule_resume_attempt();
  void attempt_resume();
  // An attempt's state, up to the connection it opens; gives that connection's parameters.
  SignalParams start_resume_attempt();
  void on_resume_response(const lk::SignalResponse& response);
  void send_restart_offer(uint64_t attempt, Expected<std::string> offer);
  void take_restart_answer(uint64_t attempt, Expected<std::string> answer);
  void await_resumed_media(uint64_t attempt);
  void finish_resume();
  void resume_attempt_failed(const std::string& error);
  bool attempt_current(uint64_t attempt) const {
    return phase == Phase::Resuming && resume.attempt_running && attempt == resume_attempt_id;
  }
  bool media_up() const;
  static std::string media_text(lk::SignalTarget target, const std::string& what);
  static int media_reconnect_reason(lk::SignalTarget target) {
    return target == lk::SUBSCRIBER ? protocol::kSubscriberFailed : protocol::kPublisherFailed;
  }
  // A media connection in trouble (disconnected, or its transport failed) counts as failed once
  // that lasted a while: it may come back, and a lost signal reported meanwhile goes first.
  void media_in_trouble(lk::SignalTarget target, const std::string& what, bool may_recover);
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
  room_url = url;
  signal_params.token = token;
  signal_params.auto_subscribe = options.auto_subscribe;
  signal_params.adaptive_stream = options.adaptive_stream;
  signal_params.sdk_version = KELMO_LIVEKIT_SDK_VERSION;
  signal_params.protocol = protocol::kVersion;
  signal_params.os = "linux";
  signal_params.os_version = os_version();

  connect_timer = loop.add_timer(options.connect_timeout, [this] {
    finish_connect(unexpected("timed out connecting to the server"));
    return false;
  });
  auto opened = open_signal(signal_params, [this](Expected<void> result) {
    if (!result) finish_connect(unexpected(result.error()));
    // Otherwise the join response comes next.
  });
  if (!opened) finish_connect(unexpected(opened.error()));
}

Expected<void> Room::impl::open_signal(const SignalParams& params,
                                       std::function<void(Expected<void>)> done) {
  auto urls = make_signal_urls(room_url, params);
  if (!urls) return unexpected(urls.error());
  const uint64_t generation = ++signal_generation;
  auto client = SignalClient::create(
      SignalClient::Callbacks{[this, generation](const lk::SignalResponse& response) {
                                if (generation == signal_generation) on_response(response);
                              },
                              [this, generation](std::string reason) {
                                if (generation == signal_generation) {
                                  on_lost(DisconnectReason::SignalLost, reason,
                                          protocol::kSignalDisconnected);
                                }
                              }},
      options.tls_ca_file);
  if (!client) return unexpected(client.error());
  signal = std::move(*client);
  signal->open(*urls, [this, generation, done = std::move(done)](Expected<void> result) {
    if (generation == signal_generation) done(std::move(result));
  });
  return {};
}

void Room::impl::retire_signal() {
  ++signal_generation;
  if (!signal) return;
  signal->close({});
  retired_signal = std::move(signal);
}

void Room::impl::start_keep_alive() {
  keep_alive.start(
      loop, ping_interval, ping_timeout,
      [this](int64_t now_ms, int64_t rtt_ms) {
        send(protocol::ping(now_ms));
        send(protocol::ping_req(now_ms, rtt_ms));
      },
      [this] {
        on_lost(DisconnectReason::PingTimeout, "the server stopped answering pings",
                protocol::kSignalDisconnected);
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
  joined = true;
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
              on_broken(DisconnectReason::MediaFailed, "the media pipeline failed: " + error);
            },
            [this, target](std::string error) {
              media_in_trouble(target, "failed: " + error, false);
            }});
  };
  if (with_media) {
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
  }

  ping_interval = std::chrono::seconds(join.ping_interval());
  ping_timeout = std::chrono::seconds(join.ping_timeout());
  start_keep_alive();

  // With the subscriber connection primary, the room is joined once the server's offer on it has
  // been answered and the connection is up; otherwise the join response is enough.
  if (!subscriber_primary) finish_connect({});
}

void Room::impl::on_response(const lk::SignalResponse& response) {
  if (phase == Phase::Closed) return;
  if (phase == Phase::Connecting && !joined) {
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
  if (phase == Phase::Resuming && resume.awaiting_response) {
    on_resume_response(response);
    // A server without reconnect responses goes on with its other messages at once.
    if (response.has_reconnect() || phase != Phase::Resuming) return;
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
      on_leave(response.leave());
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
              "could not answer the server's media offer: " + answer.error(),
              protocol::kSubscriberFailed);
      return;
    }
    send(protocol::answer(*answer, id));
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
    if (target == lk::PUBLISHER) publisher_waiters.settle_all({});
    if (media_up()) media_grace.reset();
    return;
  }
  // While resuming, the attempt waits for the connections itself.
  if (phase == Phase::Resuming) return;
  if (state == PcState::Closed) {
    return on_broken(DisconnectReason::MediaFailed, media_text(target, "closed"));
  }
  if (state == PcState::Failed) {
    return on_lost(DisconnectReason::MediaFailed, media_text(target, "failed"),
                   media_reconnect_reason(target));
  }
  if (state == PcState::Disconnected) media_in_trouble(target, "failed", true);
}

std::string Room::impl::media_text(lk::SignalTarget target, const std::string& what) {
  return (target == lk::SUBSCRIBER ? "the media connection from the server "
                                   : "the media connection to the server ") +
         what;
}

void Room::impl::media_in_trouble(lk::SignalTarget target, const std::string& what,
                                  bool may_recover) {
  if (phase != Phase::Connected || media_grace) return;
  media_grace = loop.add_timer(kMediaTroubleGrace, [this, target, what, may_recover] {
    media_grace.reset();
    if (phase == Phase::Connected && !(may_recover && media_up())) {
      on_lost(DisconnectReason::MediaFailed, media_text(target, what),
              media_reconnect_reason(target));
    }
    return false;
  });
}

void Room::impl::on_leave(const lk::LeaveRequest& leave) {
  const std::string why = protocol::leave_text(leave.reason());
  // The server may ask for a resume; a full reconnect would need the tracks published anew, so
  // that ends the room as a plain leave does.
  if (leave.action() == lk::LeaveRequest::RESUME && phase == Phase::Connected) {
    return begin_resume(DisconnectReason::ServerRequest, why, protocol::kReconnectUnknown);
  }
  on_broken(DisconnectReason::ServerRequest, why);
}

void Room::impl::on_lost(DisconnectReason reason, const std::string& message,
                         int reconnect_reason) {
  switch (phase) {
    case Phase::Connecting:
      return finish_connect(unexpected(message));
    case Phase::Connected:
      return begin_resume(reason, message, reconnect_reason);
    case Phase::Resuming:
      return resume_attempt_failed(message);
    case Phase::Closed:
      return;
  }
}

void Room::impl::on_broken(DisconnectReason reason, const std::string& message) {
  if (phase == Phase::Connecting) return finish_connect(unexpected(message));
  disconnect(reason, message, false);
}

bool Room::impl::media_up() const {
  const bool publisher_up =
      last_offer_id == 0 || (publisher && publisher->state() == PcState::Connected);
  const bool subscriber_up =
      !subscriber_primary || (subscriber && subscriber->state() == PcState::Connected);
  return publisher_up && subscriber_up;
}

// ---------------------------------------------------------------------------------------------
// Resuming

void Room::impl::begin_resume(DisconnectReason reason, const std::string& message,
                              int reconnect_reason) {
  phase = Phase::Resuming;
  resume = Resume{};
  resume.reason = reason;
  resume.message = message;
  resume.reconnect_reason = reconnect_reason;
  keep_alive.stop();
  media_grace.reset();
  retire_signal();
  // What was on its way may never have reached the server: those publications fail.
  const std::string why = "the connection to the room was lost: " + message;
  pending_tracks.fail_all(why);
  pending_answers.fail_all(why);
  publisher_waiters.fail_all(why);
  schedule_resume_attempt();
}

void Room::impl::schedule_resume_attempt() {
  if (resume.attempts >= kResumeDelays.size()) {
    return disconnect(resume.reason,
                      resume.message + "; resuming failed after " +
                          std::to_string(resume.attempts) + " attempts: " + resume.last_error,
                      false);
  }
  resume.delay = loop.add_timer(resume_delay(resume.attempts), [this] {
    attempt_resume();
    return false;
  });
}

void Room::impl::attempt_resume() {
  if (phase != Phase::Resuming) return;
  const SignalParams params = start_resume_attempt();
  auto opened = open_signal(params, [this](Expected<void> result) {
    if (!result) resume_attempt_failed(result.error());
    // Otherwise the reconnect response comes next.
  });
  if (!opened) resume_attempt_failed(opened.error());
}

SignalParams Room::impl::start_resume_attempt() {
  resume.delay.reset();
  retired_signal.reset();
  ++resume.attempts;
  ++resume_attempt_id;
  resume.attempt_running = true;
  resume.awaiting_response = true;
  SignalParams params = signal_params;
  params.reconnect = true;
  {
    std::lock_guard lock(info_mutex);
    params.sid = participant_sid;
  }
  // As LiveKit's clients: the cause goes with the first attempt; later ones follow a failure.
  params.reconnect_reason =
      resume.attempts == 1 ? resume.reconnect_reason : int(protocol::kReconnectUnknown);
  resume.deadline = loop.add_timer(options.connect_timeout, [this] {
    resume_attempt_failed("the connection was not restored in time");
    return false;
  });
  return params;
}

void Room::impl::on_resume_response(const lk::SignalResponse& response) {
  resume.awaiting_response = false;
  if (response.has_leave()) {
    // The server no longer has the participant: resuming cannot help.
    return disconnect(resume.reason,
                      resume.message + "; the server did not resume the session: " +
                          protocol::leave_text(response.leave().reason()),
                      false);
  }
  // The media connections keep their ICE servers; the response's would need new ones.
  start_keep_alive();
  const uint64_t attempt = resume_attempt_id;
  if (last_offer_id == 0) return await_resumed_media(attempt);
  // The server restarts the subscriber's ICE with its next offer; the publisher's is ours.
  auto restart = [this, attempt](Expected<std::string> offer) {
    send_restart_offer(attempt, std::move(offer));
  };
  publisher->create_offer(std::move(restart), true);
}

void Room::impl::send_restart_offer(uint64_t attempt, Expected<std::string> offer) {
  if (!attempt_current(attempt)) return;
  if (!offer) return resume_attempt_failed("could not create the media offer: " + offer.error());
  send(protocol::offer(*offer, ++last_offer_id));
  pending_answers.wait(loop, last_offer_id, kAnswerTimeout,
                       "the server did not answer the media offer in time",
                       [this, attempt](Expected<std::string> answer) {
                         take_restart_answer(attempt, std::move(answer));
                       });
}

void Room::impl::take_restart_answer(uint64_t attempt, Expected<std::string> answer) {
  if (!attempt_current(attempt)) return;
  if (!answer) return resume_attempt_failed(answer.error());
  publisher->accept_answer(*answer, [this, attempt](Expected<void> accepted) {
    if (!attempt_current(attempt)) return;
    if (!accepted) {
      return resume_attempt_failed("the server's media answer was not accepted: " +
                                   accepted.error());
    }
    await_resumed_media(attempt);
  });
}

void Room::impl::await_resumed_media(uint64_t attempt) {
  resume.poll = loop.add_timer(kResumePoll, [this, attempt] {
    if (!attempt_current(attempt)) return false;
    if (!media_up()) return true;
    finish_resume();
    return false;
  });
}

void Room::impl::finish_resume() {
  phase = Phase::Connected;
  ++resume_attempt_id;
  resume = Resume{};
}

void Room::impl::resume_attempt_failed(const std::string& error) {
  if (phase != Phase::Resuming || !resume.attempt_running) return;
  resume.attempt_running = false;
  resume.awaiting_response = false;
  ++resume_attempt_id;
  resume.last_error = error;
  resume.deadline.reset();
  resume.poll.reset();
  keep_alive.stop();
  retire_signal();
  pending_answers.fail_all(error);
  schedule_resume_attempt();
}

// ---------------------------------------------------------------------------------------------
// Leaving

void Room::impl::disconnect(DisconnectReason reason, std::string message, bool tell_server) {
  if (phase == Phase::Closed) return;
  phase = Phase::Closed;
  connected = false;
  keep_alive.stop();
  resume = Resume{};
  media_grace.reset();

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
  resume = Resume{};
  media_grace.reset();
  pending_tracks.clear();
  pending_answers.clear();
  publisher_waiters.clear();
  // The publisher's pipeline stops before the encoders leave their sources.
  publisher.reset();
  published.clear();
  subscriber.reset();
  signal.reset();
  retired_signal.reset();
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

// close() does nothing the second time, so a Room closed explicitly is not closed twice. The
// participant refers back to this Room, whose address must therefore stay fixed.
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

// ---------------------------------------------------------------------------------------------
// Replaying signalling

SignalReplay replay_signal_frames(const std::vector<std::string>& frames) {
  Room::impl core;
  core.with_media = false;
  SignalReplay result;
  run_and_wait<std::monostate>(
      core.loop, std::chrono::seconds(30), [&](std::function<void(std::monostate)> reply) {
        core.connect_done = [&result](Expected<void> joined) { result.joined = std::move(joined); };
        for (const auto& frame : frames) {
          if (core.phase == Room::impl::Phase::Closed) break;
          // Once the connection was lost, the next frames come on the resuming one.
          if (core.phase == Room::impl::Phase::Resuming && !core.resume.attempt_running) {
            core.start_resume_attempt();
          }
          lk::SignalResponse response;
          if (!response.ParseFromArray(frame.data(), static_cast<int>(frame.size()))) continue;
          core.on_response(response);
        }
        result.connected = core.connected;
        {
          std::lock_guard lock(core.info_mutex);
          result.room_name = core.room_name;
          result.participant_sid = core.participant_sid;
        }
        core.disconnect(DisconnectReason::ClientInitiated, "the room was closed", true);
        // After the close's own steps, which are queued already.
        core.loop.post([reply] { reply({}); });
      });
  core.loop.stop([&core] {
    core.teardown();
    core.events->end();
  });
  result.events.assign(core.events->queue.begin(), core.events->queue.end());
  return result;
}

}  // namespace kelmo::platform::livekit
