#include "lib/authority.hpp"

#include <algorithm>
#include <utility>

#include "kelmo/build_config.hpp"
#include "platform/fatal.hpp"
#include "platform/ipc/page_events.hpp"

namespace kelmo_lib {
namespace {

using kelmo::platform::ipc::kMainWindow;
using kelmo::platform::url::Url;
using kelmo::platform::url::UrlPattern;

// Matches one "[...]" class at pattern[p] (just after the '['); the end of the class, or npos when
// the class is not closed.
std::size_t match_class(std::string_view pattern, std::size_t p, char c, bool& matched) {
  // A '!' negates only directly after the '['; later in the class it is an ordinary member.
  const bool negate = p < pattern.size() && pattern[p] == '!';
  if (negate) ++p;
  bool in = false;
  const std::size_t first = p;
  for (; p < pattern.size(); ++p) {
    // A ']' in first place is a member, not the end: "[]a]" accepts ']' or 'a', and "[]" alone is
    // never closed.
    if (pattern[p] == ']' && p != first) {
      matched = in != negate;
      return p + 1;
    }
    // A range needs an upper end other than ']': "[a-z]" accepts 'm', while in "[a-]" the '-' is a
    // plain member. Adding 2 here and 1 in the loop lands just past the upper end.
    if (p + 2 < pattern.size() && pattern[p + 1] == '-' && pattern[p + 2] != ']') {
      if (pattern[p] <= c && c <= pattern[p + 2]) in = true;
      p += 2;
    } else if (pattern[p] == c) {
      in = true;
    }
  }
  return std::string_view::npos;
}

// A remote grant needs a URL that parsed. resolve leaves `url` empty for local callers and for
// text that is no URL, so neither can fit a remote grant.
bool origin_matches(const ExecutionContext& context, const CallerOrigin& origin,
                    const std::optional<Url>& url) {
  if (std::holds_alternative<LocalContext>(context)) return origin.is_local();
  return url && std::get<RemoteContext>(context).pattern.matches(*url);
}

// One hit in either list is enough. An empty list matches nothing, so with `webviews` empty the
// window patterns alone decide.
bool labels_match(const CommandGrant& grant, std::string_view window, std::string_view webview) {
  auto any = [](const std::vector<std::string>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& p) { return wildcard_matches(p, label); });
  };
  return any(grant.webviews, webview) || any(grant.windows, window);
}

}  // namespace

// Remembers only the latest '*': `star` is the pattern position after it, `star_text` the text
// position it is tried from. On a mismatch the star swallows one more character and matching
// resumes. For "*ab" on "aab", 'b' first fails against the second 'a'; the star then takes one 'a'
// and "ab" fits.
bool wildcard_matches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size()) {
      const char pc = pattern[p];
      if (pc == '*') {
        star = ++p;
        star_text = t;
        continue;
      }
      if (pc == '?') {
        ++p;
        ++t;
        continue;
      }
      if (pc == '[') {
        bool matched = false;
        const auto end = match_class(pattern, p + 1, text[t], matched);
        // An unclosed class fails the whole match at once, even when an earlier star could still
        // be retried.
        if (end == std::string_view::npos) return false;  // not a valid pattern
        if (matched) {
          p = end;
          ++t;
          continue;
        }
      } else if (pc == text[t]) {
        ++p;
        ++t;
        continue;
      }
    }
    // Reached on a mismatch, and also when the pattern has run out with text left over.
    if (star == std::string_view::npos) return false;
    p = star;
    t = ++star_text;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match empty text; anything else left in the pattern is a failure.
  return p == pattern.size();
}

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

CommandAuthority::CommandAuthority(ManifestMap manifests, CommandTable allowed, CommandTable denied,
                                   std::map<std::uint64_t, ResolvedScope> command_scopes,
                                   std::map<std::string, ResolvedScope> global_scopes, bool has_app_manifest)
    : manifests_(std::move(manifests)),
      allowed_(std::move(allowed)),
      denied_(std::move(denied)),
      command_scopes_(std::move(command_scopes)),
      global_scopes_(std::move(global_scopes)),
      has_app_manifest_(has_app_manifest) {}

std::vector<CommandGrant> CommandAuthority::resolve(std::string_view command, std::string_view window_label,
                                                    std::string_view webview_label,
                                                    const CallerOrigin& origin) const {
  std::optional<Url> url;
  if (!origin.is_local()) url = Url::parse(origin.url());

  if (auto denied = denied_.find(command); denied != denied_.end()) {
    for (const auto& grant : denied->second) {
      // Deny entries are compared by origin alone, without labels, so one hit refuses the command
      // in every window.
      if (origin_matches(grant.context, origin, url)) return {};
    }
  }
  auto allowed = allowed_.find(command);
  if (allowed == allowed_.end()) return {};
  std::vector<CommandGrant> admitting;
  for (const auto& grant : allowed->second) {
    if (origin_matches(grant.context, origin, url) && labels_match(grant, window_label, webview_label)) {
      admitting.push_back(grant);
    }
  }
  return admitting;
}

kelmo::Expected<void> CommandAuthority::check(std::string_view command, std::string_view window_label,
                                              std::string_view webview_label,
                                              const CallerOrigin& origin) const {
  if (resolve(command, window_label, webview_label, origin).empty()) {
    return kelmo::unexpected(not_allowed_text(command));
  }
  return {};
}

std::shared_ptr<const CommandAuthority> make_command_authority() {
  return make_command_authority(build_config::kServiceHost);
}

std::shared_ptr<const CommandAuthority> make_command_authority(std::string_view service_host) {
  const std::string source = "https://" + std::string(service_host) + "/*";
  auto pattern = UrlPattern::parse(source);
  // The host is build configuration: a value that makes no pattern is a broken build.
  if (!pattern)
    kelmo::platform::fatal("invalid service host for the command authority: " + pattern.error());

  const CommandGrant local{std::nullopt, {std::string(kMainWindow)}, {}, LocalContext{}};
  const CommandGrant remote{std::nullopt, {std::string(kMainWindow)}, {}, RemoteContext{*pattern}};
  CommandTable allowed;
  for (auto command : kAppCommands) allowed.emplace(command, std::vector<CommandGrant>{local, remote});
  // Link clicks that the opener intercepts open in the system browser, for the service's pages.
  allowed.emplace(kOpenUrlCommand, std::vector<CommandGrant>{remote});

  return std::make_shared<const CommandAuthority>(permission_manifests(), std::move(allowed), CommandTable{},
                                                  std::map<std::uint64_t, ResolvedScope>{},
                                                  std::map<std::string, ResolvedScope>{}, true);
}

}  // namespace kelmo_lib
