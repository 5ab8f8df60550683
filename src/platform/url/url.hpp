#pragma once
// Absolute URLs as the webview hands them to us, parsed the way a browser parses them (the WHATWG
// URL rules): scheme and the host of special schemes lower-cased, percent-encoding normalised,
// IPv4 and IPv6 hosts in canonical form, the scheme's default port dropped, "." and ".." path
// segments resolved. Hosts are not mapped through IDNA: a special URL whose host is not ASCII
// after percent-decoding is refused (the engine hands us hosts in their ASCII form already).
//
// A Url is a plain value: every member may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmo::platform::url {

enum class HostKind { none, domain, ipv4, ipv6, opaque, empty };

// "ftp", "file", "http", "https", "ws", "wss".
bool is_special_scheme(std::string_view scheme);
// 21, 80, 443, 80, 443 for the special schemes but "file"; none otherwise.
std::optional<std::uint16_t> default_port(std::string_view scheme);

class Url {
 public:
  // None when the text is not an absolute URL.
  static std::optional<Url> parse(std::string_view input);

  const std::string& scheme() const { return scheme_; }      // "https", without the colon
  const std::string& username() const { return username_; }  // percent-encoded, may be empty
  const std::string& password() const { return password_; }
  HostKind host_kind() const { return host_kind_; }
  bool has_host() const { return host_kind_ != HostKind::none; }
  // Serialised host: "app.kelmo.chat", "127.0.0.1", "[::1]"; empty without a host.
  const std::string& host() const { return host_; }
  // None when absent or equal to the scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }
  // The explicit port or else the scheme's default port.
  std::optional<std::uint16_t> port_or_default() const;
  bool is_special() const { return is_special_scheme(scheme_); }
  // A path that is not a list of segments: "mailto:a@b", "about:blank", "data:,x".
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  std::string pathname() const;                                             // "/a/b", or the opaque path
  const std::optional<std::string>& query() const { return query_; }        // without the '?'
  const std::optional<std::string>& fragment() const { return fragment_; }  // without the '#'
  std::string href() const;
  // "https://app.kelmo.chat" for http, https, ws, wss and ftp URLs and for blob: URLs made by such
  // a page; "null" (an opaque origin) for every other URL.
  std::string origin() const;

  bool operator==(const Url&) const = default;

 private:
  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::none;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;

  friend class Parser;
};

}  // namespace kelmo::platform::url
