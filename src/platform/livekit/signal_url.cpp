/*
 * Turns a room URL into the WebSocket address and the matching HTTP check address.
 * make_signal_urls parses the URL, maps its scheme, extends its path and merges its query with the
 * client's own parameters; build then writes the same parts out twice, with a different scheme and
 * path. Text stays percent-encoded throughout: the room URL's parts are never decoded, and new
 * free-text values pass through escape once.
 */
#include "platform/livekit/signal_url.hpp"

#include <glib.h>

#include <utility>
#include <vector>

#include "platform/glib/handle.hpp"

namespace kelmo::platform::livekit {

namespace {

using glib::GCharPtr;

// Leaves only unreserved characters as they are, so a value cannot break out of its parameter:
// "a&b=c" becomes "a%26b%3Dc".
std::string escape(const std::string& value) {
  GCharPtr escaped(g_uri_escape_string(value.c_str(), nullptr, FALSE));
  return escaped ? std::string(escaped.get()) : std::string();
}

// Splits "a=1&b=2" into pairs, keeping each part exactly as written (already escaped).
std::vector<std::pair<std::string, std::string>> split_query(const char* query) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!query) return out;
  std::string rest(query);
  size_t start = 0;
  // Empty parts, as in "a=1&&b=2" or after a trailing '&', are skipped. The search for '=' stops
  // at the first one, so "k=a=b" gives the value "a=b", and a bare "flag" gets an empty value.
  while (start <= rest.size()) {
    size_t end = rest.find('&', start);
    if (end == std::string::npos) end = rest.size();
    std::string part = rest.substr(start, end - start);
    if (!part.empty()) {
      const size_t eq = part.find('=');
      out.emplace_back(part.substr(0, eq), eq == std::string::npos ? "" : part.substr(eq + 1));
    }
    start = end + 1;
  }
  return out;
}

std::string build(const char* scheme, GUri* base, const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& query) {
  std::string q;
  for (const auto& [key, value] : query) {
    if (!q.empty()) q += '&';
    q += key + '=' + value;
  }
  // The ENCODED flag makes the join take the parts as already escaped; without it a '%' would be
  // escaped again. User info and port carry over from the room URL, and its fragment is left out.
  GCharPtr text(g_uri_join(G_URI_FLAGS_ENCODED, scheme, g_uri_get_userinfo(base),
                           g_uri_get_host(base), g_uri_get_port(base), path.c_str(),
                           q.empty() ? nullptr : q.c_str(), nullptr));
  return text ? std::string(text.get()) : std::string();
}

}  // namespace

Expected<SignalUrls> make_signal_urls(const std::string& room_url, const SignalParams& params) {
  GError* raw_error = nullptr;
  GUri* raw = g_uri_parse(room_url.c_str(), G_URI_FLAGS_ENCODED, &raw_error);
  glib::GErrorPtr error(raw_error);
  if (!raw) return unexpected("invalid server URL: " + glib::error_text(error.get()));
  // Ties the parsed URI to this scope, so the early error returns below release it too.
  std::unique_ptr<GUri, decltype(&g_uri_unref)> uri(raw, g_uri_unref);

  const std::string scheme = g_uri_get_scheme(uri.get());
  std::string ws_scheme;
  std::string http_scheme;
  if (scheme == "ws" || scheme == "http") {
    ws_scheme = "ws";
    http_scheme = "http";
  } else if (scheme == "wss" || scheme == "https") {
    ws_scheme = "wss";
    http_scheme = "https";
  } else {
    return unexpected("invalid server URL: the scheme must be wss, ws, https or http");
  }
  const char* host = g_uri_get_host(uri.get());
  if (!host || !*host) return unexpected("invalid server URL: it names no host");

  std::string path = g_uri_get_path(uri.get());
  if (path.empty() || path.back() != '/') path += '/';
  path += "rtc";

  std::vector<std::pair<std::string, std::string>> ours = {
      {"access_token", escape(params.token)},
      {"auto_subscribe", params.auto_subscribe ? "1" : "0"},
      {"sdk", escape(params.sdk)},
      {"version", escape(params.sdk_version)},
      {"protocol", std::to_string(params.protocol)},
  };
  if (!params.os.empty()) ours.emplace_back("os", escape(params.os));
  if (!params.os_version.empty()) ours.emplace_back("os_version", escape(params.os_version));
  if (params.adaptive_stream) ours.emplace_back("adaptive_stream", "1");
  if (params.reconnect) {
    ours.emplace_back("reconnect", "1");
    ours.emplace_back("sid", escape(params.sid));
    if (params.reconnect_reason != 0) {
      ours.emplace_back("reconnect_reason", std::to_string(params.reconnect_reason));
    }
  }

  auto query = split_query(g_uri_get_query(uri.get()));
  // Drops each parameter of the room URL whose name the client sets, repeats included, so that no
  // name is sent with two values. With "?room=x&protocol=9" only room=x survives, followed by the
  // client's own protocol. Names are compared in their escaped form.
  std::erase_if(query, [&](const auto& kv) {
    for (const auto& [key, value] : ours)
      if (kv.first == key) return true;
    return false;
  });
  query.insert(query.end(), ours.begin(), ours.end());

  SignalUrls urls;
  urls.websocket = build(ws_scheme.c_str(), uri.get(), path, query);
  urls.validate = build(http_scheme.c_str(), uri.get(), path + "/validate", query);
  if (urls.websocket.empty() || urls.validate.empty()) {
    return unexpected("invalid server URL: it cannot be joined with the signalling path");
  }
  return urls;
}

}  // namespace kelmo::platform::livekit
