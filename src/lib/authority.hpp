#pragma once
// The command authority: the table, fixed at build time, of which page command may be invoked from
// which window and page origin. The page bridge asks it about every call before the command
// registry sees the call; a refused call is answered with "Command {} not allowed by ACL".
//
// Admitted, each only in the window "main": the application's eight commands from the local start
// page and from https pages of exactly the service host (any path, query or fragment, default port
// only), and the opener's `plugin:opener|open_url` from those service pages alone, so that the
// opener's link-click handling can open links in the system browser. Everything else is refused.
//
// A CommandAuthority is immutable once built: every const member may be called from any thread
// at the same time.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/manifests.hpp"
#include "platform/ipc/page_scripts.hpp"
#include "platform/json/value.hpp"
#include "platform/result.hpp"
#include "platform/url/pattern.hpp"

namespace kelmo_lib {

// The opener's page command, as the page-side link-click script invokes it.
using kelmo::platform::ipc::kOpenUrlCommand;

// Where the calling page comes from, as the engine reports it (never as the page claims it).
class CallerOrigin {
 public:
  // A page the program serves itself from its embedded assets (the start page).
  static CallerOrigin local() { return CallerOrigin(std::nullopt); }
  // Any other page: the URL of the calling frame's own document ("https://app.kelmo.chat/me",
  // "blob:https://app.kelmo.chat/…", "about:srcdoc"), for a sub-frame its own, not the main
  // frame's. Not the Origin header: a blob: or about: document carries its creator's origin.
  static CallerOrigin remote(std::string url) { return CallerOrigin(std::move(url)); }

  bool is_local() const { return !url_; }
  const std::string& url() const { return *url_; }  // remote only

 private:
  explicit CallerOrigin(std::optional<std::string> url) : url_(std::move(url)) {}
  std::optional<std::string> url_;
};

struct LocalContext {
  bool operator==(const LocalContext&) const = default;
};
struct RemoteContext {
  kelmo::platform::url::UrlPattern pattern;  // holds its source text too
  bool operator==(const RemoteContext&) const = default;
};
using ExecutionContext = std::variant<LocalContext, RemoteContext>;

// One way in which a command may be invoked.
struct CommandGrant {
  std::optional<std::uint64_t> scope;  // absent in every grant here
  std::vector<std::string> windows;    // shell-style wildcard patterns on the window label
  std::vector<std::string> webviews;   // the same on the webview label; empty here
  ExecutionContext context;

  bool operator==(const CommandGrant&) const = default;
};

struct ResolvedScope {
  std::vector<kelmo::platform::json::Value> allow;
  std::vector<kelmo::platform::json::Value> deny;
};

using CommandTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

// Shell-style wildcard match ("*", "?", "[abc]", "[a-z]", "[!abc]"), case-sensitive, whole text.
bool wildcard_matches(std::string_view pattern, std::string_view text);

// "Command {} not allowed by ACL"
std::string not_allowed_text(std::string_view command);

class CommandAuthority {
 public:
  CommandAuthority(ManifestMap manifests, CommandTable allowed, CommandTable denied,
                   std::map<std::uint64_t, ResolvedScope> command_scopes,
                   std::map<std::string, ResolvedScope> global_scopes, bool has_app_manifest);

  // The grants that admit the call; empty when it is refused.
  std::vector<CommandGrant> resolve(std::string_view command, std::string_view window_label,
                                    std::string_view webview_label, const CallerOrigin& origin) const;

  // Admission, or the refusal text that answers the page.
  kelmo::Expected<void> check(std::string_view command, std::string_view window_label,
                              std::string_view webview_label, const CallerOrigin& origin) const;

  const ManifestMap& manifests() const { return manifests_; }
  const CommandTable& allowed_commands() const { return allowed_; }
  const CommandTable& denied_commands() const { return denied_; }
  const std::map<std::uint64_t, ResolvedScope>& command_scopes() const { return command_scopes_; }
  const std::map<std::string, ResolvedScope>& global_scopes() const { return global_scopes_; }
  bool has_app_manifest() const { return has_app_manifest_; }

 private:
  ManifestMap manifests_;
  CommandTable allowed_;
  CommandTable denied_;
  std::map<std::uint64_t, ResolvedScope> command_scopes_;
  std::map<std::string, ResolvedScope> global_scopes_;
  bool has_app_manifest_;
};

// The program's resolved table for a service host (the build's, unless a test names another).
// Any thread; start-up builds it once, into the application context.
std::shared_ptr<const CommandAuthority> make_command_authority();
std::shared_ptr<const CommandAuthority> make_command_authority(std::string_view service_host);

}  // namespace kelmo_lib
