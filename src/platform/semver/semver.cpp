#include "platform/semver/semver.hpp"

#include <algorithm>
#include <limits>

namespace kelmo::platform::semver {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool is_numeric(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

kelmo::Expected<std::uint64_t> parse_number(std::string_view s, std::string_view what) {
  if (!is_numeric(s)) return kelmo::unexpected("invalid " + std::string(what) + " version number");
  if (s.size() > 1 && s[0] == '0')
    return kelmo::unexpected(std::string(what) + " version number has a leading zero");
  std::uint64_t v = 0;
  for (char c : s) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
      return kelmo::unexpected(std::string(what) + " version number is too large");
    v = v * 10 + d;
  }
  return v;
}

kelmo::Expected<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre) {
  const std::string what = pre ? "pre-release" : "build metadata";
  std::vector<std::string> out;
  for (;;) {
    const auto dot = s.find('.');
    const std::string_view id = s.substr(0, dot);
    if (id.empty()) return kelmo::unexpected("empty identifier in " + what);
    if (!std::all_of(id.begin(), id.end(), is_ident_char))
      return kelmo::unexpected("invalid character in " + what);
    if (pre && is_numeric(id) && id.size() > 1 && id[0] == '0')
      return kelmo::unexpected("numeric pre-release identifier has a leading zero");
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Numeric identifiers (no leading zeros) compare by length, then digit by digit: no overflow.
std::weak_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool an = is_numeric(a), bn = is_numeric(b);
  if (an && bn) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (an != bn) return an ? std::weak_ordering::less : std::weak_ordering::greater;
  return a.compare(b) <=> 0;
}

void append_joined(std::string& out, char lead, const std::vector<std::string>& ids) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    out += i == 0 ? lead : '.';
    out += ids[i];
  }
}

}  // namespace

std::string Version::to_string() const {
  std::string out = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  append_joined(out, '-', pre);
  append_joined(out, '+', build);
  return out;
}

std::weak_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release comes before the release itself.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::weak_ordering::greater : std::weak_ordering::less;
  const std::size_t n = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < n; ++i)
    if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  return a.pre.size() <=> b.pre.size();
}

kelmo::Expected<Version> parse(std::string_view text) {
  if (text.empty()) return kelmo::unexpected("empty version");
  std::string_view rest = text;
  std::string_view build_text, pre_text;
  bool has_build = false, has_pre = false;
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    build_text = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    has_build = true;
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre_text = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    has_pre = true;
  }

  Version v;
  const char* names[] = {"major", "minor", "patch"};
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos))
      return kelmo::unexpected("expected MAJOR.MINOR.PATCH in \"" + std::string(text) + "\"");
    auto n = parse_number(rest.substr(0, dot), names[i]);
    if (!n) return kelmo::unexpected(n.error() + " in \"" + std::string(text) + "\"");
    *fields[i] = *n;
    if (dot != std::string_view::npos) rest.remove_prefix(dot + 1);
  }
  if (has_pre) {
    auto ids = parse_identifiers(pre_text, true);
    if (!ids) return kelmo::unexpected(ids.error() + " in \"" + std::string(text) + "\"");
    v.pre = std::move(*ids);
  }
  if (has_build) {
    auto ids = parse_identifiers(build_text, false);
    if (!ids) return kelmo::unexpected(ids.error() + " in \"" + std::string(text) + "\"");
    v.build = std::move(*ids);
  }
  return v;
}

}  // namespace kelmo::platform::semver
