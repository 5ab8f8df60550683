/*
 * Translates ICE data between its text forms: JSON candidates, SDP lines and server URLs. The SDP
 * helpers go line by line, accept both CRLF and bare LF endings, and extract or replace single
 * attributes. Server URLs are split into scheme, host and transport, given a default port if they
 * lack one, and rebuilt with escaped credentials. No state is kept between calls; a candidate or
 * URL that cannot be parsed gives an empty optional, and such a URL is then skipped.
 */
#include "platform/livekit/ice.hpp"

#include <glib.h>

#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "platform/glib/handle.hpp"

namespace kelmo::platform::livekit {

std::string candidate_init_json(const std::string& candidate, const std::string& mid,
                                unsigned mline_index) {
  nlohmann::json init = {{"candidate", candidate}, {"sdpMid", mid}, {"sdpMLineIndex", mline_index}};
  return init.dump();
}

std::optional<RemoteCandidate> parse_candidate_init(const std::string& json) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so fails the next check.
  const auto init = nlohmann::json::parse(json, nullptr, false);
  if (!init.is_object()) return std::nullopt;
  const auto candidate = init.find("candidate");
  if (candidate == init.end() || !candidate->is_string()) return std::nullopt;
  RemoteCandidate out;
  out.candidate = candidate->get<std::string>();
  // A candidate may come as an SDP attribute line.
  if (out.candidate.rfind("a=", 0) == 0) out.candidate.erase(0, 2);
  if (const auto mid = init.find("sdpMid"); mid != init.end() && mid->is_string()) {
    out.mid = mid->get<std::string>();
  }
  // A negative or fractional index is not unsigned and leaves mline_index unset, so PeerConnection
  // falls back to looking up the mid.
  if (const auto index = init.find("sdpMLineIndex");
      index != init.end() && index->is_number_unsigned()) {
    out.mline_index = index->get<unsigned>();
  }
  if (const auto ufrag = init.find("usernameFragment");
      ufrag != init.end() && ufrag->is_string() && !ufrag->get<std::string>().empty()) {
    out.ufrag = ufrag->get<std::string>();
  } else {
    // Else the candidate's own "ufrag" extension, as libwebrtc writes it.
    std::istringstream words(out.candidate);
    std::string word;
    while (words >> word) {
      // The second read replaces the keyword with its value: "generation 0 ufrag Ab3d" leaves Ab3d
      // in word. A trailing "ufrag" without a value ends the loop with out.ufrag unset.
      if (word == "ufrag" && words >> word) {
        out.ufrag = word;
        break;
      }
    }
  }
  return out;
}

namespace {

// ICE characters (RFC 8839): letters, digits, '+' and '/'; letters and digits suffice. The
// password guards the connectivity checks, so the system's random source picks them.
std::string random_ice_chars(std::size_t count) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  // The range includes both ends and sizeof counts the terminating NUL: 63 bytes give indexes 0 to
  // 61.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kChars) - 2);
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += kChars[pick(random)];
  return out;
}

}  // namespace

std::string ice_ufrag(const std::string& sdp) {
  static constexpr std::string_view kPrefix = "a=ice-ufrag:";
  std::istringstream lines(sdp);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(kPrefix, 0) == 0) return line.substr(kPrefix.size());
  }
  return {};
}

std::string with_new_ice_credentials(const std::string& sdp) {
  // At least 4 and 22 characters; as long as webrtcbin's own.
  const std::string ufrag = random_ice_chars(32);
  const std::string pwd = random_ice_chars(32);
  std::string out;
  std::istringstream lines(sdp);
  std::string line;
  while (std::getline(lines, line)) {
    // The carriage return is taken off for matching and put back on output, so each line keeps its
    // kind of ending. A last line without a newline gains one.
    const bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.pop_back();
    if (line.rfind("a=ice-ufrag:", 0) == 0) {
      line = "a=ice-ufrag:" + ufrag;
    } else if (line.rfind("a=ice-pwd:", 0) == 0) {
      line = "a=ice-pwd:" + pwd;
    }
    out += line;
    out += cr ? "\r\n" : "\n";
  }
  return out;
}

std::vector<std::string> media_ids(const std::string& sdp) {
  std::vector<std::string> mids;
  std::istringstream lines(sdp);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=", 0) == 0) {
      // Each m-line opens an empty slot that its a=mid fills, so positions equal m-line indexes:
      // m=audio, a=mid:0, m=video gives {"0", ""}. An a=mid before the first m-line is ignored.
      mids.emplace_back();
    } else if (line.rfind("a=mid:", 0) == 0 && !mids.empty()) {
      mids.back() = line.substr(6);
    }
  }
  return mids;
}

namespace {

std::string escape_userinfo(const std::string& value) {
  // No reserved characters are allowed through, so a ':' or '@' in a username or password cannot
  // pass for a URI separator: "a:b" becomes "a%3Ab".
  glib::GCharPtr escaped(g_uri_escape_string(value.c_str(), nullptr, FALSE));
  return escaped ? std::string(escaped.get()) : std::string();
}

struct ParsedIceUrl {
  std::string scheme;     // stun, turn, turns
  std::string hostport;   // host[:port], IPv6 in brackets
  std::string transport;  // from ?transport=
};

// Splits "turn:relay?transport=udp" into scheme turn, hostport relay:3478 and transport udp.
// Schemes are compared case-sensitively.
std::optional<ParsedIceUrl> parse_ice_url(const std::string& url) {
  const size_t colon = url.find(':');
  if (colon == std::string::npos) return std::nullopt;
  ParsedIceUrl out;
  out.scheme = url.substr(0, colon);
  if (out.scheme != "stun" && out.scheme != "stuns" && out.scheme != "turn" &&
      out.scheme != "turns") {
    return std::nullopt;
  }
  std::string rest = url.substr(colon + 1);
  // Some servers write the URI form ("turn://host").
  if (rest.rfind("//", 0) == 0) rest.erase(0, 2);
  const size_t q = rest.find('?');
  if (q != std::string::npos) {
    const std::string query = rest.substr(q + 1);
    rest.erase(q);
    const std::string key = "transport=";
    const size_t at = query.find(key);
    if (at != std::string::npos) {
      out.transport = query.substr(at + key.size());
      const size_t amp = out.transport.find('&');
      if (amp != std::string::npos) out.transport.erase(amp);
    }
  }
  if (rest.empty()) return std::nullopt;
  // Add the default port when none is given: 3478, or 5349 over TLS.
  const bool bracketed = rest.front() == '[';
  // An IPv6 address has colons of its own, so only one right after the closing bracket marks a
  // port: [::1] becomes [::1]:3478, while [::1]:80 stays as it is.
  const size_t close = bracketed ? rest.find(']') : std::string::npos;
  if (bracketed && close == std::string::npos) return std::nullopt;
  const bool has_port = bracketed ? close + 1 < rest.size() && rest[close + 1] == ':'
                                  : rest.find(':') != std::string::npos;
  if (!has_port) rest += (out.scheme == "turns" || out.scheme == "stuns") ? ":5349" : ":3478";
  out.hostport = rest;
  return out;
}

}  // namespace

WebrtcbinIce webrtcbin_ice(const std::vector<IceServer>& servers) {
  // force_relay keeps its default of false here; a caller that wants relayed traffic only must set
  // it on the result.
  WebrtcbinIce out;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      const auto parsed = parse_ice_url(url);
      if (!parsed) continue;
      if (parsed->scheme == "stun") {
        if (out.stun_server.empty()) out.stun_server = "stun://" + parsed->hostport;
        continue;
      }
      if (parsed->scheme == "stuns") continue;  // libnice has no STUN over TLS
      // Each URL of a server becomes its own entry with the same credentials, in the order given.
      std::string uri = parsed->scheme + "://" + escape_userinfo(server.username) + ':' +
                        escape_userinfo(server.credential) + '@' + parsed->hostport;
      if (!parsed->transport.empty()) uri += "?transport=" + parsed->transport;
      out.turn_servers.push_back(std::move(uri));
    }
  }
  return out;
}

}  // namespace kelmo::platform::livekit
