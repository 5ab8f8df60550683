/*
 * Decides, from text alone, which pages the main window may show, which permissions they get and
 * which links go to the desktop. The URL tests parse their argument afresh and compare scheme and
 * host, so ports and paths play no part. allow_navigation and frame_source_policy read the same
 * domain list and must change together, since the policy blocks frames before the navigation hook
 * is asked.
 */
#include <algorithm>
#include <optional>
#include <string>

#include "kelmo/build_config.hpp"
#include "lib/shell.hpp"
#include "platform/url/url.hpp"

namespace kelmo_lib {

using kelmo::platform::webview::PermissionAnswer;
using kelmo::platform::webview::PermissionKind;
namespace url = kelmo::platform::url;

bool is_service_page(std::string_view page_url) {
  auto parsed = url::Url::parse(page_url);
  return parsed && parsed->scheme() == "https" && parsed->host() == build_config::kServiceHost;
}

// Default leaves the question to the webview, both for other kinds and for pages outside the
// service origin.
PermissionAnswer decide_permission(std::string_view page_url, PermissionKind kind) {
  bool media_or_notice =
      kind == PermissionKind::Microphone || kind == PermissionKind::Camera || kind == PermissionKind::Notifications;
  return media_or_notice && is_service_page(page_url) ? PermissionAnswer::Allow : PermissionAnswer::Default;
}

NavigationDecision allow_navigation(std::string_view target) {
  auto parsed = url::Url::parse(target);
  // Text that does not parse is refused here and again by may_open_outside, so it goes nowhere.
  if (!parsed) return NavigationDecision::OpenOutside;
  const std::string& scheme = parsed->scheme();
  if (scheme == "data" || scheme == "blob" || scheme == "about" || scheme == kelmo::platform::webview::kAppScheme)
    return NavigationDecision::Allow;
  if ((scheme == "http" || scheme == "https") && parsed->has_host()) {
    const std::string& host = parsed->host();
    if (host == "localhost" || host == kelmo::platform::webview::kAppHost) return NavigationDecision::Allow;
    for (std::string_view domain : build_config::kAllowedDomains) {
      if (host == domain) return NavigationDecision::Allow;
      // Accepts true subdomains only. For the domain example.com (11 characters), a.example.com
      // (13) has a dot at index 13 - 11 - 1 = 1 and passes; badexample.com (14) has a "d" at index
      // 2 and fails. The size test keeps the index from wrapping below zero.
      if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.')
        return NavigationDecision::Allow;
    }
  }
  return NavigationDecision::OpenOutside;
}

std::string frame_source_policy() {
  // Sources ignore the port unless ":*" says so, unlike the navigation hook.
  std::string policy = "frame-src data: blob: ";
  policy += kelmo::platform::webview::kAppScheme;
  policy += ":";
  auto add_host = [&](std::string_view host) {
    for (const char* scheme : {"http://", "https://"}) {
      policy += ' ';
      policy += scheme;
      policy += host;
      policy += ":*";
    }
  };
  add_host("localhost");
  if (std::string_view(kelmo::platform::webview::kAppHost) != "localhost") add_host(kelmo::platform::webview::kAppHost);
  for (std::string_view domain : build_config::kAllowedDomains) {
    add_host(domain);
    // A wildcard source does not match the bare domain, so each domain needs both entries.
    add_host("*." + std::string(domain));
  }
  return policy;
}

// Narrower than may_open_outside: a tel link that asks for a new window is dropped.
bool new_window_opens_outside(std::string_view target) {
  auto parsed = url::Url::parse(target);
  return parsed && (parsed->scheme() == "http" || parsed->scheme() == "https" || parsed->scheme() == "mailto");
}

bool may_open_outside(std::string_view target) {
  auto parsed = url::Url::parse(target);
  if (!parsed) return false;
  const std::string& scheme = parsed->scheme();
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

bool wants_after_update_delay(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--after-update") != args.end();
}

std::string init_script() {
  std::string script = "window.__KELMO_DESKTOP__ = { version: \"";
  // Inserted without escaping, so the version must hold no quote or backslash.
  script += build_config::kVersion;
  script += "\", platform: \"linux\" };";
  return script;
}

}  // namespace kelmo_lib
