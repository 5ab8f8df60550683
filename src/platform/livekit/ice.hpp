#pragma once
// ICE details of LiveKit's signalling: candidates travel as JSON-encoded RTCIceCandidateInit, and
// the join response's ICE servers are turned into the URIs GStreamer's webrtcbin takes.

#include <optional>
#include <string>
#include <vector>

namespace kelmo::platform::livekit {

// {"candidate":…,"sdpMid":…,"sdpMLineIndex":…} for a local candidate ("candidate:…" line).
std::string candidate_init_json(const std::string& candidate, const std::string& mid,
                                unsigned mline_index);

struct RemoteCandidate {
  std::string candidate;  // "candidate:…"; empty for the end of candidates
  std::optional<std::string> mid;
  std::optional<unsigned> mline_index;
  // The ICE generation's ufrag it belongs to, when the candidate names it.
  std::optional<std::string> ufrag;
};

// None when the text is not a JSON object with a string "candidate".
std::optional<RemoteCandidate> parse_candidate_init(const std::string& json);

// The a=mid value of each m-line of an SDP text, in order ("" for an m-line without one).
std::vector<std::string> media_ids(const std::string& sdp);

// The value of the SDP's first a=ice-ufrag line; empty when it has none.
std::string ice_ufrag(const std::string& sdp);

// The SDP with new ICE credentials (one fresh ufrag and password for every a=ice-ufrag and
// a=ice-pwd line): a description that restarts ICE. webrtcbin's keep their credentials.
std::string with_new_ice_credentials(const std::string& sdp);

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct WebrtcbinIce {
  std::string stun_server;                // "stun://host:port", empty for none
  std::vector<std::string> turn_servers;  // "turn(s)://user:pass@host:port[?transport=…]"
  bool force_relay = false;               // the server's client configuration asks for TURN only
};

// stun:, turn: and turns: URLs (RFC 7064/7065) in webrtcbin's form; other schemes are skipped.
// webrtcbin takes one STUN server, so the first one is used.
WebrtcbinIce webrtcbin_ice(const std::vector<IceServer>& servers);

}  // namespace kelmo::platform::livekit
