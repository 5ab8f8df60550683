// The LiveKit room client against the test LiveKit peer (tests/peers/livekit-sfu): a real
// WebSocket, LiveKit's protobuf signalling, and a libwebrtc peer that decodes what is published.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/livekit/room.hpp"
#include "support/tools.hpp"
#include "support/livekit_pattern.hpp"
#include "support/livekit_peer.hpp"

namespace {

using namespace std::chrono_literals;
using kelmo::platform::livekit::Connection;
using kelmo::platform::livekit::DisconnectReason;
using kelmo::platform::livekit::EventStream;
using kelmo::platform::livekit::LocalVideoTrack;
using kelmo::platform::livekit::Room;
using kelmo::platform::livekit::RoomEvent;
using kelmo::platform::livekit::RoomOptions;
using kelmo::platform::livekit::TrackPublishOptions;
using kelmo::platform::livekit::TrackSource;
using kelmo::platform::livekit::VideoCodec;
using kelmo::platform::livekit::VideoEncoding;
using kelmo::platform::media::VideoSource;
using kelmo::testing::FramePump;
using kelmo::testing::LivekitPeer;
using nlohmann::json;

RoomOptions share_options() {
  RoomOptions options;
  options.auto_subscribe = false;  // a share only publishes
  // An upper bound on a connect that gets no answer. Tests that expect a quick refusal check for
  // less than this, so that running into the timeout does not pass as a refusal.
  options.connect_timeout = 10s;
  return options;
}

// Options that the client accepts as they are; tests of refusals start from these and spoil one
// field. The encoding is filled by position, bitrate first and frame rate second.
TrackPublishOptions screen_share(uint64_t max_bitrate, double max_framerate) {
  TrackPublishOptions options;
  options.video_encoding = VideoEncoding{max_bitrate, max_framerate};
  options.video_codec = VideoCodec::VP9;
  options.simulcast = false;
  options.source = TrackSource::ScreenShare;
  return options;
}

// Each test talks to a peer of its own, started in SetUp, so participants and counters never carry
// over. Preparing the peer's dependencies is done once for the suite, and a failure there is kept
// for SetUp to report.
class LivekitRoomTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without node there is nothing to install; the tool check in SetUp deals with that case for
    // each test.
    if (!LivekitPeer::find_node()) return;
    auto installed = LivekitPeer::ensure_dependencies();
    if (!installed) deps_error_ = installed.error();
  }
  static void TearDownTestSuite() {}

  void SetUp() override {
    KELMO_REQUIRE_TOOLS("node");
    // Comes before the peer is started, so that a failed install is reported with its own message
    // and not as a peer that would not start.
    ASSERT_FALSE(deps_error_) << *deps_error_;
    auto peer = LivekitPeer::start(peer_options());
    ASSERT_TRUE(peer) << peer.error();
    peer_ = std::move(*peer);
  }

  // Called by SetUp just before the peer starts, so a derived fixture can change how the peer is
  // served without repeating the rest of the setup.
  virtual LivekitPeer::Options peer_options() { return {}; }

  // Returns an empty Connection when the join fails, so callers must check connection.room before
  // they use it. The identity is also the name under which the peer is later asked about this
  // participant.
  Connection join(const std::string& identity, const std::string& room = "room-a") {
    auto connection = Room::connect(peer_->url(), peer_->token(identity, room), share_options());
    if (!connection) {
      // The ASSERT macros return without a value and so cannot be used in a function that returns
      // one; the failure is recorded by hand instead.
      ADD_FAILURE() << "connect: " << connection.error();
      return {};
    }
    return std::move(*connection);
  }

  // The next event within the timeout, or a failure.
  static std::optional<RoomEvent> next_event(EventStream& events,
                                             std::chrono::milliseconds timeout) {
    auto poll = events.next_for(timeout);
    // A timeout and an ended stream both come back as nullopt. Tests that need to tell them apart
    // ask next_for directly and look at the status.
    if (poll.status != EventStream::Poll::Status::Event) return std::nullopt;
    return poll.event;
  }

  static inline std::optional<std::string> deps_error_;
  // Some tests reset this to take the server away in the middle of a session.
  std::unique_ptr<LivekitPeer> peer_;
};

// Follows one share from end to end: the client's own view of the publication, then what it told
// the server, then what the receiving side decoded. Frames are already being pumped before the
// join, so video can flow as soon as the track is published.
TEST_F(LivekitRoomTest, PublishesTheScreenAsVp9AtItsSizeRateAndBitrate) {
  constexpr uint64_t kCap = 2'000'000;
  auto source = VideoSource::create({1280, 720}, true);
  auto track = LocalVideoTrack::create("screen", source);
  FramePump pump(source, 1280, 720, 30);

  Connection connection = join("sharer");
  ASSERT_TRUE(connection.room);
  EXPECT_TRUE(connection.room->is_connected());
  EXPECT_EQ(connection.room->name(), "room-a");
  EXPECT_EQ(connection.room->local_participant().identity(), "sharer");

  auto publication =
      connection.room->local_participant().publish_track(track, screen_share(kCap, 30.0));
  ASSERT_TRUE(publication) << publication.error();
  EXPECT_EQ(publication->name, "screen");
  EXPECT_EQ(publication->source, TrackSource::ScreenShare);
  // Searching backwards from position 0 can only match at the start, so this tests for the prefix
  // "TR_".
  EXPECT_EQ(publication->sid.rfind("TR_", 0), 0u) << publication->sid;

  // What the client told the server when it joined and published.
  json seen = peer_->wait_for(
      "sharer",
      [](const json& p) { return p["tracks"].size() == 1 && p["tracks"][0]["framesTotal"] > 0; },
      10s);
  ASSERT_TRUE(seen.is_object());
  // The join parameters are compared as text, which is why auto_subscribe = false shows up as "0".
  EXPECT_EQ(seen["params"]["auto_subscribe"], "0");
  EXPECT_EQ(seen["params"]["sdk"], "cpp");
  EXPECT_EQ(seen["params"]["protocol"], "16");
  EXPECT_FALSE(seen["params"].value("version", "").empty());
  // The share subscribes to nothing, yet the server still makes an offer for the receiving
  // direction, and the client has to answer and connect it.
  EXPECT_TRUE(seen["subscriberAnswered"]) << "the server's subscriber offer must be answered";
  EXPECT_TRUE(seen["subscriberConnected"]);
  ASSERT_EQ(seen["tracks"].size(), 1u);
  const json& added = seen["tracks"][0];
  EXPECT_EQ(added["name"], "screen");
  EXPECT_EQ(added["type"], "VIDEO");
  EXPECT_EQ(added["source"], "SCREEN_SHARE");
  EXPECT_EQ(added["width"], 1280);
  EXPECT_EQ(added["height"], 720);
  ASSERT_EQ(added["layers"].size(), 1u) << "one encoding, no simulcast";
  EXPECT_EQ(added["layers"][0]["bitrate"], kCap);
  ASSERT_EQ(added["simulcastCodecs"].size(), 1u);
  EXPECT_EQ(added["simulcastCodecs"][0]["codec"], "vp9");
  EXPECT_EQ(added["sdpTrackId"], added["cid"]) << "the offer's msid names the track's cid";
  // One offer covers the whole publication; a second would mean that the client negotiated again
  // without need. The offer must not list H264 either, so the server cannot settle on a codec that
  // was not asked for.
  EXPECT_EQ(seen["publisherOffers"].size(), 1u);
  EXPECT_EQ(seen["publisherOffers"][0]["sdp"].get<std::string>().find("H264"), std::string::npos);

  // Let rate control settle, then look at a window of four seconds.
  std::this_thread::sleep_for(5s);
  // Asks for figures over the last 4000 milliseconds only. The 5 seconds of sleep before it keep
  // the start-up phase, with its changing bitrate and size, out of the window.
  const json now = peer_->participant("sharer", 4000);
  const json& video = now["tracks"][0];
  EXPECT_EQ(video["codec"], "video/VP9");
  EXPECT_EQ(video["decodedWidth"], 1280);
  EXPECT_EQ(video["decodedHeight"], 720);
  // A single entry means that the picture was never scaled down during the window, which the
  // current decoded size alone would not show.
  EXPECT_EQ(video["sizesInWindow"], json::array({"1280x720"}));
  // The source runs at 30 frames a second; the range allows for frames lost or counted at the
  // edges of the window.
  EXPECT_GE(video["fps"].get<double>(), 26.0);
  EXPECT_LE(video["fps"].get<double>(), 31.0);
  ASSERT_TRUE(video["bitrate"].is_number());
  EXPECT_LE(video["bitrate"].get<double>(), kCap);
  // With the cap at 2,000,000 the measured bitrate must lie between 500,000 and 2,000,000. The
  // lower bound catches a stream that stays far below what it was allowed.
  EXPECT_GE(video["bitrate"].get<double>(), kCap * 0.25);
  EXPECT_GT(video["latency"]["count"], 0) << "the stamps in the pattern come through readable";
  // Keep-alive pings at the join response's interval (one second here).
  EXPECT_GE(now["pings"], 4);
  EXPECT_GE(now["pingReqs"], 4);

  // The room is closed while frames are still arriving, so closing also has to cope with a source
  // in use.
  connection.room->close();
  pump.stop();
}

// Each failure must come back as an error value whose text names the cause, since that text is
// what a user gets to see.
TEST_F(LivekitRoomTest, ConnectErrorsSayWhatWentWrong) {
  const std::string wrong_secret =
      peer_->token("mallory", "room-a", "not-the-secret-not-the-secret!");
  // A port that nobody listens on makes the system refuse the connection at once, so this case
  // does not depend on a timeout.
  const std::string unreachable =
      "ws://127.0.0.1:" + std::to_string(kelmo::testing::unused_local_port());
  struct Case {
    const char* name;
    std::string url;
    std::string token;
    // Fragments that must all occur in the message; the wording around them is free to change.
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {"token signed with another secret",
       peer_->url(),
       wrong_secret,
       {"the server refused the connection (HTTP 401", "invalid token"}},
      {"not a token at all", peer_->url(), "not-a-token", {"HTTP 401", "invalid token"}},
      {"nothing listens there",
       unreachable,
       peer_->token("bob", "room-a"),
       {"could not reach the server", "refused"}},
      {"not a LiveKit URL",
       "ftp://127.0.0.1/",
       peer_->token("bob", "room-a"),
       {"invalid server URL"}},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto connection = Room::connect(c.url, c.token, share_options());
    ASSERT_FALSE(connection) << c.name;
    for (const auto& part : c.says) {
      EXPECT_NE(connection.error().find(part), std::string::npos)
          << c.name << ": \"" << connection.error() << "\" lacks \"" << part << "\"";
    }
    // The message must not repeat the token, which would let whoever reads a log join the room.
    EXPECT_EQ(connection.error().find(c.token), std::string::npos) << c.name << ": token shown";
    // Half the connect timeout of 10 seconds: a refusal has to be reported when it arrives, not
    // when the time is up.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.name << ": fails fast";
  }
  EXPECT_TRUE(peer_->participant("mallory").is_null()) << "a refused token never joins";
}

// "leave" has the server tell the client to go, "close" shuts the connection and lets the
// participant go. The two must be told apart by reason, and both must end with exactly one event
// followed by the end of the stream.
TEST_F(LivekitRoomTest, ServerDroppingTheParticipantEndsTheRoom) {
  struct Case {
    const char* mode;
    DisconnectReason reason;
    const char* says;
  };
  const Case cases[] = {
      {"leave", DisconnectReason::ServerRequest, "removed from the room"},
      {"close", DisconnectReason::SignalLost, "signalling connection closed"},
  };
  for (const auto& c : cases) {
    // A separate identity for each mode, because both run against the same peer and its record of
    // the first must not be mistaken for the second.
    const std::string who = std::string("dropped-") + c.mode;
    Connection connection = join(who);
    ASSERT_TRUE(connection.room) << c.mode;
    ASSERT_TRUE(peer_->drop(who, c.mode)) << c.mode;
    auto event = next_event(connection.events, 10s);
    ASSERT_TRUE(event) << c.mode << ": no disconnect event";
    EXPECT_EQ(event->kind, RoomEvent::Kind::Disconnected);
    EXPECT_EQ(event->reason, c.reason) << c.mode;
    EXPECT_NE(event->message.find(c.says), std::string::npos) << c.mode << ": " << event->message;
    // Ended, not Timeout: a reader that loops over the events has to be able to stop after the
    // disconnect.
    EXPECT_EQ(connection.events.next_for(2s).status, EventStream::Poll::Status::Ended) << c.mode;
    EXPECT_FALSE(connection.room->is_connected());
    connection.room->close();  // still fine afterwards
  }
}

// The connection stays open here and only the answers stop, so the client has to notice by its own
// timer. The reason must then be PingTimeout and not SignalLost.
TEST_F(LivekitRoomTest, AServerThatStopsAnsweringPingsIsLeft) {
  Connection connection = join("lonely");
  ASSERT_TRUE(connection.room);
  ASSERT_TRUE(peer_->silence("lonely"));
  // The peer's join response asks for a ping every second and gives up after four.
  auto event = next_event(connection.events, 10s);
  // The wait of 10 seconds covers the four seconds without an answer and the time the client needs
  // to give up afterwards.
  ASSERT_TRUE(event);
  EXPECT_EQ(event->reason, DisconnectReason::PingTimeout) << event->message;
  EXPECT_FALSE(connection.room->is_connected());
}

// Closing has three sides to check: the caller is not held up, the event stream reports
// ClientInitiated and ends, and the server hears a proper leave instead of just losing the
// connection.
TEST_F(LivekitRoomTest, ClosingLeavesTheRoomAndEndsTheEvents) {
  struct Case {
    const char* how;
    bool publish;
  };
  const Case cases[] = {
      {"close()", false}, {"close() while publishing", true}, {"dropping the room handle", false}};
  for (const auto& c : cases) {
    // The identity is built from the case's index, "leaver-0" to "leaver-2". The subtraction works
    // only because c is a reference into the array; a copy would have an unrelated address.
    const std::string who = std::string("leaver-") + std::to_string(&c - cases);
    auto source = VideoSource::create({640, 360}, true);
    // Declared between the source and the connection on purpose of order: locals go in reverse, so
    // the connection is destroyed first, then the pump, then the source it feeds.
    std::unique_ptr<FramePump> pump;
    Connection connection = join(who);
    ASSERT_TRUE(connection.room) << c.how;
    if (c.publish) {
      pump = std::make_unique<FramePump>(source, 640, 360, 30);
      auto published = connection.room->local_participant().publish_track(
          LocalVideoTrack::create("screen", source), screen_share(1'000'000, 30));
      ASSERT_TRUE(published) << published.error();
    }
    const auto started = std::chrono::steady_clock::now();
    // The label decides which way of leaving is taken, so it must match the table's text exactly;
    // any other text means close().
    if (std::string(c.how) == "dropping the room handle") {
      connection.room.reset();
    } else {
      connection.room->close();
      EXPECT_FALSE(connection.room->is_connected()) << c.how;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << c.how;

    // The event stream is held apart from the room handle, so the last event can still be read
    // after the handle has been dropped.
    auto event = next_event(connection.events, 2s);
    ASSERT_TRUE(event) << c.how;
    EXPECT_EQ(event->reason, DisconnectReason::ClientInitiated) << c.how;
    EXPECT_EQ(connection.events.next_for(2s).status, EventStream::Poll::Status::Ended) << c.how;

    // Waits for any state other than "joined" and checks for "left" afterwards, so a participant
    // that vanished in another way fails with its actual state.
    json seen = peer_->wait_for(
        who, [](const json& p) { return p["state"] != "joined"; }, 5s);
    EXPECT_EQ(seen["state"], "left") << c.how << ": the server saw no leave";
    EXPECT_EQ(seen["leave"]["reason"], "CLIENT_INITIATED") << c.how;
    EXPECT_EQ(seen["leave"]["action"], "DISCONNECT") << c.how;
    // The handle is null after the case that dropped it, so the calls on a closed room apply to
    // the other two cases only.
    if (connection.room) {
      connection.room->close();  // idempotent
      // Publishing on a closed room must return an error at once instead of waiting for a server
      // that is no longer there.
      auto late = connection.room->local_participant().publish_track(
          LocalVideoTrack::create("screen", source), screen_share(1'000'000, 30));
      ASSERT_FALSE(late);
      EXPECT_EQ(late.error(), "not connected to the room");
    }
  }
}

// Options that cannot be honoured must be refused on the client's side, before the server is told
// of a track, and the refusal must not harm the connection.
TEST_F(LivekitRoomTest, PublishingRefusesWhatThisClientCannotSend) {
  Connection connection = join("picky");
  ASSERT_TRUE(connection.room);
  // No pump is attached: every publication below is refused, so no frame is ever needed.
  auto track = LocalVideoTrack::create("screen", VideoSource::create({640, 360}, true));
  struct Case {
    const char* name;
    TrackPublishOptions options;
    const char* error;
  };
  // Each set of options differs from an accepted one in a single field, so the expected message
  // can only come from that field.
  TrackPublishOptions vp8 = screen_share(1'000'000, 30);
  vp8.video_codec = VideoCodec::VP8;
  TrackPublishOptions simulcast = screen_share(1'000'000, 30);
  simulcast.simulcast = true;
  const Case cases[] = {
      {"VP8", vp8, "this client publishes video in VP9 only"},
      {"simulcast", simulcast, "this client publishes a single encoding only"},
      {"no bitrate", screen_share(0, 30), "the maximum bitrate must be above 0"},
      {"no frame rate", screen_share(1'000'000, 0), "the maximum frame rate must be above 0"},
  };
  for (const auto& c : cases) {
    auto published = connection.room->local_participant().publish_track(track, c.options);
    ASSERT_FALSE(published) << c.name;
    EXPECT_EQ(published.error(), c.error) << c.name;
  }
  EXPECT_TRUE(peer_->participant("picky")["tracks"].empty()) << "nothing reached the server";
  EXPECT_TRUE(connection.room->is_connected());
}

// A lost connection is resumed as LiveKit's clients do; the room ends only when that fails.
TEST_F(LivekitRoomTest, ACutSignalConnectionIsResumedWithThePublicationStillFlowing) {
  auto source = VideoSource::create({640, 360}, true);
  FramePump pump(source, 640, 360, 30);
  Connection connection = join("resumer");
  ASSERT_TRUE(connection.room);
  // Kept to tell a resume from a new join: the identity would be the same in both, but the
  // server's id for the participant has to stay.
  const std::string sid = connection.room->local_participant().sid();
  auto published = connection.room->local_participant().publish_track(
      LocalVideoTrack::create("screen", source), screen_share(1'000'000, 30));
  ASSERT_TRUE(published) << published.error();
  // The cut comes only after frames have been decoded, so that the checks below are about video
  // going on and not about video starting.
  ASSERT_TRUE(
      peer_
          ->wait_for(
              "resumer", [](const json& p) { return p["tracks"][0]["framesTotal"] > 0; }, 10s)
          .is_object());

  // Twice: a resume leaves the room ready for the next one.
  for (size_t cut = 1; cut <= 2; ++cut) {
    // Taken before the cut, so the pings counted later can be set against it.
    const int pings_before = peer_->participant("resumer")["pingReqs"];
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer_->drop("resumer", "cut")) << cut;
    json seen = peer_->wait_for(
        "resumer",
        [cut](const json& p) {
          // All three are needed: the resume was asked for, the signalling is up again, and the
          // publisher restarted ICE. Comparing with cut exactly also catches a client that resumes
          // more than once for one cut.
          return p["resumes"].size() == cut && p["signalConnected"] && p["iceRestarts"] == cut;
        },
        10s);
    ASSERT_EQ(seen["resumes"].size(), cut) << "no resume: " << seen.dump();
    EXPECT_EQ(seen["iceRestarts"], cut) << "the publisher did not restart ICE";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s) << cut;
    EXPECT_EQ(seen["sid"], sid) << "the same participant goes on";
    EXPECT_EQ(seen["state"], "joined");
    // The list grows by one per cut, so the second cut is described by entry 1.
    EXPECT_EQ(seen["resumes"][cut - 1]["reason"], "RR_SIGNAL_DISCONNECTED");

    // Frames decoded after the resume, and the keep-alive going on over the new connection.
    std::this_thread::sleep_for(1500ms);
    // Looks at the last 1000 milliseconds. After the 1.5 seconds of sleep that window lies behind
    // the resume, so frames from before the cut cannot be counted. Two more pings than before are
    // required: with 3 before the cut there must be at least 5, since a single one could have been
    // sent just before the connection was lost.
    json after = peer_->wait_for(
        "resumer",
        [pings_before](const json& p) {
          return p["tracks"][0]["framesInWindow"] >= 5 && p["pingReqs"] > pings_before + 1;
        },
        10s, 1000);
    EXPECT_GE(after["tracks"][0]["framesInWindow"], 5) << "no video after the resume " << cut;
    EXPECT_GT(after["pingReqs"], pings_before + 1) << cut;
    EXPECT_EQ(after["tracks"].size(), 1u) << "the track was not published anew";
    // Timeout is the good outcome here: the stream is still open and has nothing to report.
    EXPECT_EQ(connection.events.next_for(500ms).status, EventStream::Poll::Status::Timeout)
        << "a resumed room reports no disconnect";
    EXPECT_TRUE(connection.room->is_connected());
  }
  // The restarted ICE carries the video on its own: the peer drops the old candidates' pair in
  // well under 20 seconds.
  std::this_thread::sleep_for(20s);
  EXPECT_GE(peer_->participant("resumer", 1000)["tracks"][0]["framesInWindow"], 5)
      << "the video stopped a while after the resume";
  // A very short wait is enough, because an event from the past 20 seconds would already be
  // queued.
  EXPECT_EQ(connection.events.next_for(10ms).status, EventStream::Poll::Status::Timeout);

  // After two resumes a normal close must still reach the server, over the connection made last.
  connection.room->close();
  auto event = next_event(connection.events, 2s);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->reason, DisconnectReason::ClientInitiated);
  EXPECT_EQ(peer_->wait_for(
                "resumer", [](const json& p) { return p["state"] == "left"; }, 5s)["state"],
            "left");
  pump.stop();
}

// A refusal has to be final. If the client went on trying, it would keep the user waiting for a
// session that the server no longer has; the original cause must still be given as the reason.
TEST_F(LivekitRoomTest, AResumeTheServerRefusesEndsTheRoom) {
  // "close": the server dropped the participant with its connection; "silence": it stopped
  // answering and cannot resume the session either.
  struct Case {
    const char* how;
    DisconnectReason reason;
  };
  const Case cases[] = {{"close", DisconnectReason::SignalLost},
                        {"silence", DisconnectReason::PingTimeout}};
  for (const auto& c : cases) {
    const std::string who = std::string("refused-") + c.how;
    Connection connection = join(who);
    ASSERT_TRUE(connection.room) << c.how;
    // Only the chosen call is made, so each participant is either dropped or silenced, never both.
    ASSERT_TRUE(std::string(c.how) == "close" ? peer_->drop(who, "close") : peer_->silence(who));
    // The refusal comes at the first attempt: well before the attempts would run out.
    auto event = next_event(connection.events, 10s);
    ASSERT_TRUE(event) << c.how;
    EXPECT_EQ(event->reason, c.reason) << c.how << ": " << event->message;
    EXPECT_NE(event->message.find("the server did not resume the session"), std::string::npos)
        << c.how << ": " << event->message;
    EXPECT_EQ(connection.events.next_for(2s).status, EventStream::Poll::Status::Ended) << c.how;
    EXPECT_FALSE(connection.room->is_connected()) << c.how;
    // The server must not go on listing the participant after the client has given up.
    EXPECT_NE(peer_->participant(who)["state"], "joined") << c.how << ": a ghost participant";
  }
}

TEST_F(LivekitRoomTest, AServerGoneForGoodEndsTheRoomAfterTheAttempts) {
  Connection connection = join("abandoned");
  ASSERT_TRUE(connection.room);
  const auto started = std::chrono::steady_clock::now();
  // Destroys the peer itself, so from here on there is no server to refuse a resume, and only the
  // client's own count of attempts can end the room.
  peer_.reset();
  // Ten attempts with LiveKit's back-off: 0.3 + 1.2 + 2.7 + 4.8 + 5 × 7 seconds, jittered by half.
  auto event = next_event(connection.events, 90s);
  ASSERT_TRUE(event) << "still no disconnect after 90 seconds";
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(event->reason, DisconnectReason::SignalLost) << event->message;
  EXPECT_NE(event->message.find("resuming failed after 10 attempts"), std::string::npos)
      << event->message;
  // A lower bound as well as an upper one: attempts made without pauses against a server that is
  // gone would be over far sooner.
  EXPECT_GT(took, 20s) << "given up before backing off";
  EXPECT_EQ(connection.events.next_for(2s).status, EventStream::Poll::Status::Ended);
  EXPECT_FALSE(connection.room->is_connected());
}

// Closing has to break into the wait between two attempts, not sit it out, and must work without a
// server that could acknowledge the leave.
TEST_F(LivekitRoomTest, ClosingDuringAResumeEndsItPromptly) {
  auto source = VideoSource::create({640, 360}, true);
  FramePump pump(source, 640, 360, 30);
  Connection connection = join("impatient");
  ASSERT_TRUE(connection.room);
  auto published = connection.room->local_participant().publish_track(
      LocalVideoTrack::create("screen", source), screen_share(1'000'000, 30));
  ASSERT_TRUE(published) << published.error();
  peer_.reset();
  std::this_thread::sleep_for(2s);  // a few attempts failed, the next one waits
  // During a resume the room still counts as connected, so callers see no change until the resume
  // has failed for good.
  EXPECT_TRUE(connection.room->is_connected()) << "still resuming";
  const auto started = std::chrono::steady_clock::now();
  connection.room->close();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_FALSE(connection.room->is_connected());
  auto event = next_event(connection.events, 2s);
  ASSERT_TRUE(event);
  // The signal was lost first, but the call to close() decides the reason that is reported.
  EXPECT_EQ(event->reason, DisconnectReason::ClientInitiated) << event->message;
  EXPECT_EQ(connection.events.next_for(2s).status, EventStream::Poll::Status::Ended);
  pump.stop();
}

// The same peer over TLS with a certificate from a CA made for the test.
class LivekitRoomTlsTest : public LivekitRoomTest {
 protected:
  // This hides the base class's function, and the test framework calls only the one found here, so
  // the base's part must be called explicitly or the peer's dependencies would go unchecked.
  static void SetUpTestSuite() {
    LivekitRoomTest::SetUpTestSuite();
    // The process id keeps test programs that run at the same time from writing into each other's
    // folder.
    dir_ =
        std::filesystem::temp_directory_path() / ("kelmo-livekit-tls-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    const std::string d = dir_.string();
    std::ofstream(d + "/ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                     "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    // Makes the CA first, then the server's key and request, then signs the request with the CA.
    // The steps are joined with &&, so the exit status is 0 only if all of them worked.
    const std::string script =
        "cd '" + d +
        "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj '/CN=Kelmo test CA' -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign -keyout ca.key -out ca.pem && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-subj '/CN=127.0.0.1' -keyout server.key -out server.csr && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile ext.cnf -out server.pem";
    // The result is only stored here; SetUp turns a failure into a message for each test.
    ca_ok_ = std::system((script + " >/dev/null 2>&1").c_str()) == 0;
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(dir_);
    LivekitRoomTest::TearDownTestSuite();
  }
  void SetUp() override {
    // Checked before the base's SetUp, which starts the peer with the files made above.
    ASSERT_TRUE(ca_ok_) << "openssl could not make the test CA and certificate";
    LivekitRoomTest::SetUp();
  }
  LivekitPeer::Options peer_options() override {
    LivekitPeer::Options options;
    options.tls_cert = (dir_ / "server.pem").string();
    options.tls_key = (dir_ / "server.key").string();
    return options;
  }
  // Static because the certificates are made once for the suite, while a new fixture object and a
  // new peer are made for each test.
  static inline std::filesystem::path dir_;
  static inline bool ca_ok_ = false;
};

TEST_F(LivekitRoomTlsTest, JoinsOverWssWhenTheCaIsTrustedAndRefusesOtherwise) {
  // Makes sure that the peer really serves TLS; over a plain connection the refusal below could
  // not be about a certificate.
  ASSERT_EQ(peer_->url().rfind("wss://", 0), 0u);
  // The refusal comes first: GLib's TLS resumes a session it verified before without checking
  // the certificate again, so after a trusted join a session without the CA would get in too.
  auto refused = Room::connect(peer_->url(), peer_->token("wary", "room-tls"), share_options());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("could not reach the server"), std::string::npos)
      << refused.error();
  // The message must name TLS, so that an untrusted certificate is not taken for a server that is
  // down.
  EXPECT_NE(refused.error().find("TLS"), std::string::npos) << refused.error();

  RoomOptions trusting = share_options();
  // The only difference from the refused attempt is this file, so the join shows that the given CA
  // is what makes the certificate acceptable.
  trusting.tls_ca_file = (dir_ / "ca.pem").string();
  auto joined = Room::connect(peer_->url(), peer_->token("secure", "room-tls"), trusting);
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_TRUE(joined->room->is_connected());
  joined->room->close();

  RoomOptions missing = share_options();
  // A CA file that cannot be read must stop the connect with a message of its own, not be passed
  // over and end as a certificate that is not trusted.
  missing.tls_ca_file = (dir_ / "no-such-ca.pem").string();
  auto unreadable = Room::connect(peer_->url(), peer_->token("wary", "room-tls"), missing);
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().find("cannot read the CA certificates"), std::string::npos)
      << unreadable.error();
}

}  // namespace
