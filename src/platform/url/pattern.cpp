/*
 * Parses a URL pattern into eight component patterns and matches URLs against them. parse cuts the
 * source at its delimiters, passes each piece through component to get the spelling the URL parser
 * uses, and then fills in defaults. matches compares each pattern with the same part of the URL
 * through wildcard_match, and all eight must agree. That comparison is byte by byte, so the
 * normalization here has to stay in step with how Url writes its parts.
 */
#include "platform/url/pattern.hpp"

#include <optional>

namespace kelmo::platform::url {
namespace {

constexpr auto npos = std::string_view::npos;

// The first of `chars` at or after `from` that is not escaped by a backslash.
std::size_t find_unescaped(std::string_view s, std::string_view chars, std::size_t from = 0) {
  for (std::size_t i = from; i < s.size(); ++i) {
    // A backslash hides the character after it: in "a\?b?c" a search for "?" answers 4, not 2.
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (chars.find(s[i]) != npos) return i;
  }
  return npos;
}

// Scans from the front although the last match is wanted, because whether a character is escaped
// depends on the backslashes before it.
std::size_t rfind_unescaped(std::string_view s, char c) {
  std::size_t found = npos;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == c) {
      found = i;
    }
  }
  return found;
}

// How a component writes its literal characters: unchanged, lower-cased, or percent-encoded with
// the set of that URL part.
enum class Literal { as_is, lower_case, path, query, special_query, fragment };

// "%" is in none of the sets, so an escape already written in the pattern, such as "%20", stays as
// it is.
bool needs_escape(unsigned char c, Literal kind) {
  if (c <= 0x20 || c > 0x7e || c == '"' || c == '<' || c == '>') return true;
  switch (kind) {
    case Literal::path:
      return c == '#' || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case Literal::query:
      return c == '#';
    case Literal::special_query:  // as the URL parser encodes the query of a special URL
      return c == '#' || c == '\'';
    case Literal::fragment:
      return c == '`';
    default:
      return false;
  }
}

// Canonical pattern text of one component: wildcards kept, escapes resolved except for a literal
// "*" or "\", literal characters percent-encoded (or lower-cased) the way the URL parser writes
// them. None for syntax outside the supported subset.
std::optional<std::string> component(std::string_view s, Literal kind) {
  std::string out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '*') {
      out.push_back('*');
      continue;
    }
    // An escaped character counts as a literal: "\?" in the path of a special URL becomes "%3F".
    // Only "\*" and "\\" keep their backslash, since wildcard_match would otherwise read them as a
    // wildcard or an escape. A backslash at the very end is refused.
    if (c == '\\') {
      if (i + 1 == s.size()) return std::nullopt;
      c = s[++i];
      if (c == '*' || c == '\\') {
        out.push_back('\\');
        out.push_back(c);
        continue;
      }
    } else if (c == '(' || c == ')' || c == '{' || c == '}' || c == '+' || c == '?' || c == ':') {
      return std::nullopt;  // groups and modifiers
    }
    // Plain char may be signed; without the cast a byte from 0x80 up could give a negative index
    // into kHex. The UTF-8 bytes C3 A9 in an encoded component give "%C3%A9".
    const auto u = static_cast<unsigned char>(c);
    if (kind == Literal::lower_case) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    } else if (kind != Literal::as_is && needs_escape(u, kind)) {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xf]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Matches greedily and goes back to the latest star on a mismatch: `star` is the pattern position
// behind it, `star_text` the text position where its share ends. "a*bc" against "abbc": the star
// first takes nothing, "c" fails on the second "b", the star then takes one "b" and the rest
// matches. Earlier stars need no second try, because the latest one can absorb any text they would
// have given up.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = npos, star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = ++p;
      star_text = t;
      continue;
    }
    if (p < pattern.size()) {
      // `escaped` counts as 0 or 1: for "\*" the second character is compared and the pattern
      // moves on by 2.
      const bool escaped = pattern[p] == '\\' && p + 1 < pattern.size();
      if (pattern[p + escaped] == text[t]) {
        p += 1 + escaped;
        ++t;
        continue;
      }
    }
    if (star == npos) return false;
    p = star;
    t = ++star_text;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up here, so pattern characters left over after the trailing stars mean no
  // match.
  return p == pattern.size();
}

}  // namespace

kelmo::Expected<UrlPattern> UrlPattern::parse(std::string_view source) {
  auto refuse = [&] { return kelmo::unexpected("unsupported URL pattern: " + std::string(source)); };
  UrlPattern out;
  out.source_ = std::string(source);

  std::string_view rest = source;
  const auto colon = rest.find(':');
  if (colon == 0 || colon == npos) return refuse();
  for (char c : rest.substr(0, colon)) {
    const bool scheme_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '+' || c == '-' || c == '.' || c == '*';
    if (!scheme_char) return refuse();
  }
  auto protocol = component(rest.substr(0, colon), Literal::lower_case);
  if (!protocol) return refuse();
  out.protocol_ = *protocol;
  rest.remove_prefix(colon + 1);

  std::optional<std::string_view> search, hash;
  // The fragment is cut off first, so that a "?" behind "#" stays in the fragment, where component
  // refuses it unless escaped, and does not start a query.
  if (auto at = find_unescaped(rest, "#"); at != npos) {
    hash = rest.substr(at + 1);
    rest = rest.substr(0, at);
  }
  if (auto at = find_unescaped(rest, "?"); at != npos) {
    if (at > 0 && rest[at - 1] == '*') return refuse();  // "*?" is a modifier, not a query
    search = rest.substr(at + 1);
    rest = rest.substr(0, at);
  }

  // These stay unset when no "//" follows the scheme; each then becomes "*" below.
  std::optional<std::string_view> username, password, hostname, port;
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    // The authority ends at the first slash, so an "@" in the path is not taken for the end of the
    // user info. "//user:pw@host:8080/a@b" gives user, pw, host, 8080 and the path "/a@b".
    const auto slash = find_unescaped(rest, "/");
    std::string_view authority = rest.substr(0, slash);
    rest = slash == npos ? std::string_view() : rest.substr(slash);
    if (auto at = rfind_unescaped(authority, '@'); at != npos) {
      const auto userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      const auto sep = find_unescaped(userinfo, ":");
      username = userinfo.substr(0, sep);
      if (sep != npos) password = userinfo.substr(sep + 1);
    }
    const auto port_sep = find_unescaped(authority, ":");
    hostname = authority.substr(0, port_sep);
    if (port_sep != npos) port = authority.substr(port_sep + 1);
  }

  // Needs `protocol_` in its final lower-case form, as it decides how host, path and query are
  // written.
  const bool special = is_special_scheme(out.protocol_);
  // An absent part takes `fallback`, while a part that is present but empty stays empty: without
  // "@" the user name is "*", but "//@host" asks for URLs with an empty user name.
  auto set = [&](std::string& field, std::optional<std::string_view> text, Literal kind,
                 std::string fallback) {
    if (!text) {
      field = std::move(fallback);
      return true;
    }
    auto canonical = component(*text, kind);
    if (!canonical) return false;
    field = std::move(*canonical);
    return true;
  };
  if (!set(out.username_, username, Literal::as_is, "*") ||
      !set(out.password_, password, Literal::as_is, "*") ||
      !set(out.hostname_, hostname, special ? Literal::lower_case : Literal::as_is, "*") ||
      // A pattern that names its host and no port asks for the default port.
      !set(out.port_, port, Literal::as_is, hostname ? "" : "*") ||
      !set(out.pathname_, rest, special ? Literal::path : Literal::as_is, "") ||
      !set(out.search_, search, special ? Literal::special_query : Literal::query, "") || !set(out.hash_, hash, Literal::fragment, "")) {
    return refuse();
  }
  // The port is all digits or a lone "*"; a mixture such as "80*" is refused.
  if (out.port_ != "*" && out.port_.find_first_not_of("0123456789") != std::string::npos) return refuse();
  // A default port is stored as empty text, the form in which matches compares a URL whose port()
  // is none.
  if (auto def = default_port(out.protocol_); def && out.port_ == std::to_string(*def)) out.port_.clear();

  if (out.search_.empty()) out.search_ = "*";
  if (out.hash_.empty()) out.hash_ = "*";
  if (out.pathname_.empty() || out.pathname_ == "/") out.pathname_ = "*";
  return out;
}

// A missing port, query or fragment is compared as empty text, which "*" matches and a literal
// does not.
bool UrlPattern::matches(const Url& url) const {
  const std::string port = url.port() ? std::to_string(*url.port()) : std::string();
  return wildcard_match(protocol_, url.scheme()) && wildcard_match(username_, url.username()) &&
         wildcard_match(password_, url.password()) && wildcard_match(hostname_, url.host()) &&
         wildcard_match(port_, port) && wildcard_match(pathname_, url.pathname()) &&
         wildcard_match(search_, url.query().value_or("")) &&
         wildcard_match(hash_, url.fragment().value_or(""));
}

// Text that does not parse as a URL matches no pattern; the parse error is dropped.
bool UrlPattern::matches(std::string_view url) const {
  auto parsed = Url::parse(url);
  return parsed && matches(*parsed);
}

}  // namespace kelmo::platform::url
