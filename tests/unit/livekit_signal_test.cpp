// LiveKit signalling details that need no server: the endpoint URLs, the ICE encodings and the
// room's handling of server messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "livekit_rtc.pb.h"
#include "platform/livekit/ice.hpp"
#include "platform/livekit/keep_alive.hpp"
#include "platform/livekit/signal_replay.hpp"
#include "platform/livekit/signal_url.hpp"

namespace {

using namespace kelmo::platform::livekit;

SignalParams params(bool auto_subscribe = false) {
  SignalParams p;
  p.token = "tok.en+/=";
  p.auto_subscribe = auto_subscribe;
  p.sdk_version = "0.4.0";
  p.os = "linux";
  p.os_version = "6.1.0-13-amd64";
  return p;
}

const std::string kQuery =
    "access_token=tok.en%2B%2F%3D&auto_subscribe=0&sdk=cpp&version=0.4.0&protocol=16&os=linux"
    "&os_version=6.1.0-13-amd64";

TEST(LivekitSignalUrl, BuildsTheRtcAndValidateEndpoints) {
  struct Case {
    const char* room_url;
    std::string websocket;
    std::string validate;
  };
  const Case cases[] = {
      {"wss://rtc.example.com", "wss://rtc.example.com/rtc?" + kQuery,
       "https://rtc.example.com/rtc/validate?" + kQuery},
      {"https://rtc.example.com/", "wss://rtc.example.com/rtc?" + kQuery,
       "https://rtc.example.com/rtc/validate?" + kQuery},
      {"ws://127.0.0.1:7880", "ws://127.0.0.1:7880/rtc?" + kQuery,
       "http://127.0.0.1:7880/rtc/validate?" + kQuery},
      {"http://[::1]:7880/livekit", "ws://[::1]:7880/livekit/rtc?" + kQuery,
       "http://[::1]:7880/livekit/rtc/validate?" + kQuery},
      // A query of the room URL stays, except where the client sets the same name.
      {"wss://h.example/base/?region=eu&sdk=js#frag",
       "wss://h.example/base/rtc?region=eu&" + kQuery,
       "https://h.example/base/rtc/validate?region=eu&" + kQuery},
  };
  for (const auto& c : cases) {
    auto urls = make_signal_urls(c.room_url, params());
    ASSERT_TRUE(urls) << c.room_url << ": " << urls.error();
    EXPECT_EQ(urls->websocket, c.websocket) << c.room_url;
    EXPECT_EQ(urls->validate, c.validate) << c.room_url;
  }
}

TEST(LivekitSignalUrl, SaysWhyAUrlIsUnusableWithoutShowingTheToken) {
  const char* bad[] = {"", "not a url", "ftp://h.example/", "file:///tmp/x", "wss://"};
  for (const char* url : bad) {
    auto urls = make_signal_urls(url, params());
    ASSERT_FALSE(urls) << url;
    EXPECT_EQ(urls.error().rfind("invalid server URL", 0), 0u) << urls.error();
    EXPECT_EQ(urls.error().find("tok.en"), std::string::npos);
  }
}

TEST(LivekitSignalUrl, CarriesTheSubscriptionAndAdaptiveStreamChoices) {
  auto p = params(true);
  p.adaptive_stream = true;
  auto urls = make_signal_urls("wss://h.example", p);
  ASSERT_TRUE(urls);
  EXPECT_NE(urls->websocket.find("auto_subscribe=1"), std::string::npos);
  EXPECT_NE(urls->websocket.find("adaptive_stream=1"), std::string::npos);
}

TEST(LivekitIce, CandidatesTravelAsJsonCandidateInit) {
  const std::string line = "candidate:1 1 UDP 2015363327 192.0.2.2 37587 typ host";
  const auto json = nlohmann::json::parse(candidate_init_json(line, "video0", 0));
  EXPECT_EQ(json["candidate"], line);
  EXPECT_EQ(json["sdpMid"], "video0");
  EXPECT_EQ(json["sdpMLineIndex"], 0);

  struct Case {
    const char* json;
    std::optional<std::string> candidate;
    std::optional<std::string> mid;
    std::optional<unsigned> index;
  };
  const Case cases[] = {
      {R"({"candidate":"candidate:2 1 udp 1 10.0.0.1 9 typ host","sdpMid":"0","sdpMLineIndex":1,"usernameFragment":null})",
       "candidate:2 1 udp 1 10.0.0.1 9 typ host", "0", 1u},
      {R"({"candidate":"a=candidate:3 1 udp 1 10.0.0.1 9 typ host"})",
       "candidate:3 1 udp 1 10.0.0.1 9 typ host", std::nullopt, std::nullopt},
      {R"({"candidate":"","sdpMid":"1"})", "", "1", std::nullopt},
      {R"({"candidate":7})", std::nullopt, std::nullopt, std::nullopt},
      {R"(["candidate"])", std::nullopt, std::nullopt, std::nullopt},
      {"not json", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_candidate_init(c.json);
    ASSERT_EQ(parsed.has_value(), c.candidate.has_value()) << c.json;
    if (!parsed) continue;
    EXPECT_EQ(parsed->candidate, *c.candidate) << c.json;
    EXPECT_EQ(parsed->mid, c.mid) << c.json;
    EXPECT_EQ(parsed->mline_index, c.index) << c.json;
  }
}

TEST(LivekitIce, ACandidateNamesItsIceGeneration) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"candidate":"candidate:1 1 udp 1 10.0.0.1 9 typ host generation 1 ufrag Ab/1",)"
       R"("usernameFragment":"xYz9"})",
       "xYz9"},
      {R"({"candidate":"candidate:1 1 udp 1 10.0.0.1 9 typ host generation 1 ufrag Ab/1"})",
       "Ab/1"},
      {R"({"candidate":"candidate:1 1 udp 1 10.0.0.1 9 typ host","usernameFragment":null})",
       std::nullopt},
  };
  for (const auto& [json, ufrag] : cases) {
    auto parsed = parse_candidate_init(json);
    ASSERT_TRUE(parsed) << json;
    EXPECT_EQ(parsed->ufrag, ufrag) << json;
  }
}

TEST(LivekitIce, ARestartingDescriptionGetsNewCredentialsAndNothingElse) {
  const std::string sdp =
      "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=ice-ufrag:old1\r\na=ice-pwd:oldpasswordoldpassword1\r\n"
      "a=mid:video0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-ufrag:old1\r\n"
      "a=ice-pwd:oldpasswordoldpassword1\r\na=mid:1\r\n";
  EXPECT_EQ(ice_ufrag(sdp), "old1");
  const std::string restarted = with_new_ice_credentials(sdp);
  const auto value_of = [&](const std::string& prefix) {
    const auto at = restarted.find(prefix) + prefix.size();
    return restarted.substr(at, restarted.find("\r\n", at) - at);
  };
  const std::string ufrag = value_of("a=ice-ufrag:");
  const std::string pwd = value_of("a=ice-pwd:");
  EXPECT_EQ(ice_ufrag(restarted), ufrag);
  EXPECT_GE(ufrag.size(), 4u);
  EXPECT_GE(pwd.size(), 22u);
  // One new pair for the whole bundle; every other line as it was.
  std::string expected = sdp;
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{"oldpasswordoldpassword1", pwd},
        std::pair<std::string, std::string>{"old1", ufrag}}) {
    for (auto at = expected.find(from); at != std::string::npos; at = expected.find(from))
      expected.replace(at, from.size(), to);
  }
  EXPECT_EQ(restarted, expected);
  EXPECT_NE(ice_ufrag(with_new_ice_credentials(sdp)), ufrag) << "credentials are random";
  EXPECT_EQ(ice_ufrag("v=0\r\n"), "");
}

TEST(LivekitIce, ReadsTheMidOfEachMediaSection) {
  const std::string sdp =
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP9/90000\r\na=mid:1\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
  const std::vector<std::string> expected = {"0", "1", ""};
  EXPECT_EQ(media_ids(sdp), expected);
}

TEST(LivekitIce, TurnsIceServersIntoWebrtcbinUris) {
  const std::vector<IceServer> servers = {
      {{"stun:stun.example:19302", "stun:second.example"}, "", ""},
      {{"turn:turn.example:3478?transport=udp", "turns:turn.example?transport=tcp",
        "turn:[2001:db8::1]"},
       "user:1700000000",
       "p@ss/word"},
      {{"http://not-ice.example", "stuns:secure.example"}, "", ""},
  };
  const auto ice = webrtcbin_ice(servers);
  EXPECT_EQ(ice.stun_server, "stun://stun.example:19302");
  const std::vector<std::string> turn = {
      "turn://user%3A1700000000:p%40ss%2Fword@turn.example:3478?transport=udp",
      "turns://user%3A1700000000:p%40ss%2Fword@turn.example:5349?transport=tcp",
      "turn://user%3A1700000000:p%40ss%2Fword@[2001:db8::1]:3478",
  };
  EXPECT_EQ(ice.turn_servers, turn);
}

TEST(LivekitKeepAlive, MeasuresTheRoundTripOnlyFromATimestampOfOurs) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t now = 1'767'000'000'150;
  struct Case {
    std::int64_t ping_ms;
    std::int64_t rtt_ms;
  };
  // The server echoes the timestamp; extreme ones must not overflow the subtraction.
  for (const Case c : {Case{now - 27, 27}, Case{now, 0}, Case{0, now}, Case{now + 5, 0},
                       Case{-1, 0}, Case{kMin, 0}, Case{kMax, 0}}) {
    SCOPED_TRACE(c.ping_ms);
    EXPECT_EQ(round_trip_ms(now, c.ping_ms), c.rtt_ms);
  }
  EXPECT_EQ(round_trip_ms(kMax, kMin), 0);
}

// ---- The room's handling of server messages ----

std::string join_frame(bool subscriber_primary) {
  ::livekit::SignalResponse r;
  auto* join = r.mutable_join();
  join->mutable_room()->set_name("kelmo-room");
  join->mutable_participant()->set_sid("PA_1");
  join->set_subscriber_primary(subscriber_primary);
  join->set_ping_interval(5);
  join->set_ping_timeout(15);
  return r.SerializeAsString();
}

std::string leave_frame(::livekit::LeaveRequest::Action action) {
  ::livekit::SignalResponse r;
  r.mutable_leave()->set_action(action);
  r.mutable_leave()->set_reason(::livekit::ROOM_DELETED);
  return r.SerializeAsString();
}

std::string pong_frame() {
  ::livekit::SignalResponse r;
  r.mutable_pong_resp()->set_last_ping_timestamp(1);
  return r.SerializeAsString();
}

TEST(LivekitSignalReplay, FollowsTheServersMessagesFromJoinToClose) {
  using Action = ::livekit::LeaveRequest;
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    bool joined;
    bool still_joining;
    bool connected;
    DisconnectReason reason;
  };
  const Case cases[] = {
      {"join",
       {"\xff\xff", join_frame(false), pong_frame()},
       true,
       false,
       true,
       DisconnectReason::ClientInitiated},
      {"refused", {leave_frame(Action::DISCONNECT), join_frame(false)}, false, false, false, {}},
      {"not a join", {pong_frame(), join_frame(false)}, false, false, false, {}},
      {"subscriber primary waits for its media",
       {join_frame(true), pong_frame()},
       false,
       true,
       false,
       DisconnectReason::ClientInitiated},
      {"server leave",
       {join_frame(false), leave_frame(Action::DISCONNECT), pong_frame()},
       true,
       false,
       false,
       DisconnectReason::ServerRequest},
      {"resume asked for",
       {join_frame(false), leave_frame(Action::RESUME), pong_frame()},
       true,
       false,
       true,
       DisconnectReason::ClientInitiated},
      {"resume refused",
       {join_frame(false), leave_frame(Action::RESUME), leave_frame(Action::DISCONNECT)},
       true,
       false,
       false,
       DisconnectReason::ServerRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SignalReplay replay = replay_signal_frames(c.frames);
    ASSERT_EQ(replay.joined.has_value(), !c.still_joining);
    if (replay.joined) {
      EXPECT_EQ(bool(*replay.joined), c.joined);
      if (!c.joined) {
        EXPECT_FALSE(replay.joined->error().empty());
      }
    }
    EXPECT_EQ(replay.connected, c.connected);
    if (c.joined) {
      EXPECT_EQ(replay.room_name, "kelmo-room");
    }
    if (!c.joined && !c.still_joining) {
      EXPECT_TRUE(replay.events.empty()) << "a failed join leaves nothing behind";
      continue;
    }
    ASSERT_EQ(replay.events.size(), 1u);
    EXPECT_EQ(replay.events[0].reason, c.reason);
  }
}

}  // namespace
