// libFuzzer target for URLs and URL patterns. The input is a URL, or a pattern, a line feed and a
// URL. Every URL that parses must serialise to a text that parses back to the same URL; a pattern
// must match, or not, the same whether it is given the text or the parsed URL; and the pattern
// spelled like a URL's own serialisation must match that URL.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "platform/url/pattern.hpp"
#include "platform/url/url.hpp"

namespace {

namespace url = kelmo::platform::url;
using kelmo_fuzz::check;

// The URL's serialisation parses to the same URL, and the origin is "null" or an origin that
// parses as a URL itself.
void check_round_trip(const url::Url& u) {
  const std::string href = u.href();
  const auto again = url::Url::parse(href);
  check(again.has_value(), "a serialised URL parses");
  check(*again == u, "parsing the serialised URL gives the same URL");
  check(again->href() == href, "serialisation is stable");
  const std::string origin = u.origin();
  check(origin == "null" || url::Url::parse(origin).has_value(), "an origin parses");
}

// The href as a pattern: only when no character in it has a meaning of its own in pattern syntax.
void check_own_pattern(const url::Url& u) {
  const std::string href = u.href();
  const auto after_scheme = std::string_view(href).substr(u.scheme().size() + 1);
  if (href.find_first_of("*\\(){}+") != std::string::npos) return;
  // Dot segments are resolved in a URL, never in a pattern (a "/./" written on purpose stays).
  if (href.find("/.") != std::string::npos) return;
  if (after_scheme.find(':') != std::string_view::npos && u.has_host()) {
    // A colon only as the port separator: anything else reads as pattern syntax.
    const auto colons = std::count(after_scheme.begin(), after_scheme.end(), ':');
    if (colons != 1 || !u.port()) return;
  } else if (after_scheme.find(':') != std::string_view::npos) {
    return;
  }
  if (u.query() && u.query()->find('?') != std::string::npos) return;
  if (u.host_kind() == url::HostKind::ipv6) return;
  const auto pattern = url::UrlPattern::parse(href);
  if (!pattern) return;
  check(pattern->matches(u), "the pattern spelled as a URL matches that URL");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = kelmo_fuzz::as_text(data, size);

  if (const auto whole = url::Url::parse(input)) {
    check_round_trip(*whole);
    check_own_pattern(*whole);
  }

  const auto newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const std::string_view pattern_text = input.substr(0, newline);
  const std::string_view url_text = input.substr(newline + 1);
  const auto parsed = url::Url::parse(url_text);
  if (parsed) check_round_trip(*parsed);

  const auto pattern = url::UrlPattern::parse(pattern_text);
  if (!pattern) {
    check(pattern.error().starts_with("unsupported URL pattern: "), "a refusal names the pattern");
    return 0;
  }
  check(pattern->source() == pattern_text, "a pattern keeps its source");
  const bool by_text = pattern->matches(url_text);
  check(by_text == (parsed && pattern->matches(*parsed)), "text and parsed URL match alike");
  if (parsed) {
    const auto again = url::Url::parse(parsed->href());
    check(pattern->matches(*again) == by_text, "the serialised URL matches alike");
  }
  const auto reparsed = url::UrlPattern::parse(pattern_text);
  check(reparsed && *reparsed == *pattern, "a pattern parses the same every time");
  return 0;
}
