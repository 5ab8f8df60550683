#pragma once
// The URLs of LiveKit's signalling endpoint built from a room URL, as LiveKit's clients build
// them: the WebSocket at {url}/rtc with the access token and client description in the query, and
// the HTTP check at {url}/rtc/validate that explains a refused connection.

#include <string>

#include "platform/result.hpp"

namespace kelmo::platform::livekit {

struct SignalParams {
  std::string token;
  bool auto_subscribe = true;
  bool adaptive_stream = false;
  std::string sdk = "cpp";  // ClientInfo.SDK, lower case
  std::string sdk_version;
  int protocol = 16;
  std::string os;
  std::string os_version;
  // A resume of the participant `sid` after a lost connection (reason: LiveKit's ReconnectReason,
  // 0 for none given).
  bool reconnect = false;
  std::string sid;
  int reconnect_reason = 0;
};

struct SignalUrls {
  std::string websocket;  // ws:// or wss://
  std::string validate;   // http:// or https://
};

// ws, wss, http and https room URLs are accepted (http maps to ws, https to wss); a path is kept
// and the endpoint appended below it; query parameters of the room URL are kept unless the client
// sets the same name. Errors are readable texts that never contain the token.
Expected<SignalUrls> make_signal_urls(const std::string& room_url, const SignalParams& params);

}  // namespace kelmo::platform::livekit
