#pragma once
// URL patterns in the constructor-string form of the WHATWG URL Pattern standard, for the subset
// that permission tables use: every component literal or containing "*" wildcards (any run of
// characters, "/" included), with "\" escaping the next character. Named groups, regular
// expressions, "{...}" groups and modifiers are refused when the pattern is parsed.
//
// As the standard does for a constructor string, a pattern that names a host but no port matches
// only the scheme's default port, and an omitted username or password matches any. Beyond the
// standard, and as permission tables expect, an empty or omitted search and hash become "*" and
// an empty pathname or a pathname of "/" becomes "*". So "https://app.kelmo.chat/*" matches
// https pages of exactly that host on its default port, on any path, with any query and fragment.
//
// A UrlPattern is an immutable value: every member may be called from any thread.

#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/url/url.hpp"

namespace kelmo::platform::url {

class UrlPattern {
 public:
  static kelmo::Expected<UrlPattern> parse(std::string_view source);

  bool matches(const Url& url) const;
  // False for a text that is not an absolute URL.
  bool matches(std::string_view url) const;

  const std::string& source() const { return source_; }
  // The components after canonicalisation and widening, in pattern syntax ("*", "app.kelmo.chat").
  const std::string& protocol() const { return protocol_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  const std::string& hostname() const { return hostname_; }
  const std::string& port() const { return port_; }
  const std::string& pathname() const { return pathname_; }
  const std::string& search() const { return search_; }
  const std::string& hash() const { return hash_; }

  bool operator==(const UrlPattern&) const = default;

 private:
  std::string source_;
  std::string protocol_, username_, password_, hostname_, port_, pathname_, search_, hash_;
};

}  // namespace kelmo::platform::url
