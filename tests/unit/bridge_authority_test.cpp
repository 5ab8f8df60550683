/*
 * Checks which page, in which window, may call which bridge command. Most tests put their
 * questions to one shared authority built for the configured service host, passing a command name,
 * a window label, a webview label and the caller's origin. The resolved table is pinned first;
 * origins, window labels and command names are then varied one at a time while the rest stays
 * admissible, so a refusal points to the part that changed. The later tests build authorities of
 * their own, for another host or from hand-made tables, and the last exercises the wildcard
 * matcher by itself.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "kelmo/build_config.hpp"
#include "lib/authority.hpp"

using namespace kelmo_lib;

namespace {

// Taken from the build configuration, so the expected results follow the host the program is built
// for. It is a std::string so that URL literals can be joined to it with +.
const std::string kHost(build_config::kServiceHost);

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Built on the first call and owned by the static until the program ends, so the returned
// reference stays valid in every test that uses it.
const CommandAuthority& authority() {
  static const auto a = make_command_authority();
  return *a;
}

TEST(CommandAuthority, ResolvedTable) {
  const auto& a = authority();
  // The names are compared as a whole, in the table's iteration order. A command added to or
  // removed from the table fails here until this list is changed, and new names belong at their
  // sorted place.
  std::vector<std::string> names;
  for (const auto& [name, grants] : a.allowed_commands()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"detect_icon", "detect_set_list", "plugin:opener|open_url",
                                             "screen_sources", "screen_start", "screen_stop", "update_check",
                                             "update_install", "update_status"}));
  for (auto command : kAppCommands) {
    const auto& grants = a.allowed_commands().find(command)->second;
    // The ASSERTs stop the test before an index past the end, or a std::get on the wrong
    // alternative, is reached. The order is part of the expectation: local grant first, remote
    // grant second.
    ASSERT_EQ(grants.size(), 2u) << command;
    EXPECT_TRUE(std::holds_alternative<LocalContext>(grants[0].context));
    ASSERT_TRUE(std::holds_alternative<RemoteContext>(grants[1].context));
    EXPECT_EQ(std::get<RemoteContext>(grants[1].context).pattern.source(), "https://" + kHost + "/*");
    for (const auto& grant : grants) {
      EXPECT_EQ(grant.windows, std::vector<std::string>{"main"});
      EXPECT_TRUE(grant.webviews.empty());
      EXPECT_FALSE(grant.scope);
    }
  }
  // Unlike the application commands, this one has a single, remote grant, so the local start page
  // cannot call it.
  const auto& open_url = a.allowed_commands().find(kOpenUrlCommand)->second;
  ASSERT_EQ(open_url.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<RemoteContext>(open_url[0].context));
  // With no denials in the table, a refusal by the shared authority means that no grant matched.
  EXPECT_TRUE(a.denied_commands().empty());
  EXPECT_TRUE(a.command_scopes().empty());
  EXPECT_TRUE(a.global_scopes().empty());
  EXPECT_TRUE(a.has_app_manifest());
  EXPECT_EQ(a.manifests().size(), 14u);
}

// One row of the origin table. No URL and an empty URL are different callers: the first is the
// local start page and is admitted, the second is a remote caller with an empty address and is
// refused.
struct OriginCase {
  std::string what;
  std::optional<std::string> url;  // none: the local start page
  bool admitted;
};

// GoogleTest finds this by argument-dependent lookup and names the row in its output; otherwise it
// would print the struct's raw bytes.
void PrintTo(const OriginCase& c, std::ostream* os) { *os << c.what; }

std::vector<OriginCase> origin_cases() {
  // Most rows change one part of the service URL. Port 443 is the default for https, so spelling
  // it out changes nothing, while 8443 makes another origin. In the userinfo row the text before
  // "@" is only a user name and the host is evil.com.
  std::vector<OriginCase> cases = {
      {"local start page", std::nullopt, true},
      {"service /me", "https://" + kHost + "/me", true},
      {"service root", "https://" + kHost + "/", true},
      {"service without path", "https://" + kHost, true},
      {"service query and fragment", "https://" + kHost + "/rooms/1?x=1&y#top", true},
      {"service upper case", "https://" + upper(kHost) + "/x", true},
      {"service default port", "https://" + kHost + ":443/", true},
      {"service other port", "https://" + kHost + ":8443/", false},
      {"service over http", "http://" + kHost + "/", false},
      {"service over http port 443", "http://" + kHost + ":443/", false},
      {"subdomain", "https://www." + kHost + "/", false},
      {"look-alike suffix", "https://" + kHost + ".evil.com/", false},
      {"userinfo trick", "https://" + kHost + "@evil.com/", false},
      {"service host as path", "https://evil.com/" + kHost + "/", false},
      {"blob document", "blob:https://" + kHost + "/5b1e", false},
      {"data document", "data:text/html,<p>x</p>", false},
      {"about:blank frame", "about:blank", false},
      {"srcdoc frame", "about:srcdoc", false},
      {"sub-frame of another origin", "https://evil.com/embed", false},
      {"opaque origin text", "null", false},
      {"empty URL", "", false},
      {"file page", "file:///home/u/x.html", false},
      {"websocket", "wss://" + kHost + "/", false},
  };
  // Being an allowed domain gives a page no commands. The service host itself could not be in that
  // list without failing here.
  for (auto domain : build_config::kAllowedDomains) {
    cases.push_back({"allowed domain " + std::string(domain), "https://" + std::string(domain) + "/", false});
  }
  return cases;
}

class AuthorityOrigins : public ::testing::TestWithParam<OriginCase> {};

TEST_P(AuthorityOrigins, EveryApplicationCommand) {
  const auto& c = GetParam();
  const auto origin = c.url ? CallerOrigin::remote(*c.url) : CallerOrigin::local();
  for (auto command : kAppCommands) {
    // Window and webview are both "main" throughout, leaving the origin as the only thing that can
    // cause a refusal.
    auto checked = authority().check(command, "main", "main", origin);
    EXPECT_EQ(checked.has_value(), c.admitted) << command << " from " << c.what;
    if (!checked) {
      EXPECT_EQ(checked.error(), "Command " + std::string(command) + " not allowed by ACL");
    }
    // Each command has two grants, but a caller is either local or remote, so an admitted one
    // matches exactly one of them.
    EXPECT_EQ(authority().resolve(command, "main", "main", origin).size(), c.admitted ? 1u : 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, AuthorityOrigins, ::testing::ValuesIn(origin_cases()));

// Both origins are admitted in "main", so the label alone causes these refusals. It is compared
// exactly: other case, a prefix, a longer name or a leading space does not pass.
TEST(CommandAuthority, OnlyTheWindowMain) {
  const auto service = CallerOrigin::remote("https://" + kHost + "/me");
  for (const char* window : {"Main", "main2", "mai", "other", "", " main"}) {
    for (const auto& origin : {service, CallerOrigin::local()}) {
      EXPECT_FALSE(authority().check("detect_icon", window, window, origin)) << window;
    }
  }
  // The window label decides: no webview pattern is granted.
  EXPECT_TRUE(authority().check("detect_icon", "main", "other", service));
  EXPECT_FALSE(authority().check("detect_icon", "other", "main", service));
}

// Near misses of granted names come first, then plugin commands that have no grant. The caller
// would be admitted for a listed command, from the service page as from the local one. The bare
// "open_url" fails because the table's key includes the plugin prefix.
TEST(CommandAuthority, NamesOutsideTheTableAreRefused) {
  const auto service = CallerOrigin::remote("https://" + kHost + "/me");
  for (const char* name : {"Detect_icon",
                           "DETECT_ICON",
                           "detect_icons",
                           "detect_icon ",
                           "detect-icon",
                           "",
                           "screen_Start",
                           "plugin:event|listen",
                           "plugin:event|emit",
                           "plugin:event|unlisten",
                           "plugin:window|close",
                           "plugin:webview|create_webview",
                           "plugin:app|version",
                           "plugin:path|resolve_directory",
                           "plugin:opener|open_path",
                           "plugin:opener|reveal_item_in_dir",
                           "plugin:opener|OPEN_URL",
                           "plugin:updater|check",
                           "plugin:updater|download_and_install",
                           "plugin:window-state|save_window_state",
                           "plugin:window-state|restore_state",
                           "open_url",
                           "__channel__"}) {
    for (const auto& origin : {service, CallerOrigin::local()}) {
      auto checked = authority().check(name, "main", "main", origin);
      // Stops the test on an unexpected success, before error() is asked of a result that holds
      // none.
      ASSERT_FALSE(checked) << name;
      EXPECT_EQ(checked.error(), "Command " + std::string(name) + " not allowed by ACL");
    }
  }
}

TEST(CommandAuthority, OpenUrlOnlyForServicePagesInMain) {
  EXPECT_TRUE(
      authority().check(kOpenUrlCommand, "main", "main", CallerOrigin::remote("https://" + kHost + "/x")));
  EXPECT_FALSE(authority().check(kOpenUrlCommand, "main", "main", CallerOrigin::local()));
  EXPECT_FALSE(
      authority().check(kOpenUrlCommand, "main", "main", CallerOrigin::remote("http://" + kHost + "/x")));
  // The URL given here is the page that calls, not the link to be opened.
  EXPECT_FALSE(
      authority().check(kOpenUrlCommand, "main", "main", CallerOrigin::remote("https://github.com/")));
  EXPECT_FALSE(
      authority().check(kOpenUrlCommand, "other", "other", CallerOrigin::remote("https://" + kHost + "/")));
}

// The remote pattern follows the host passed in, not the configured one: the staging page gains
// access and the configured service page loses it.
TEST(CommandAuthority, BuiltForAnotherHost) {
  auto a = make_command_authority("staging.example.org");
  EXPECT_TRUE(
      a->check("update_status", "main", "main", CallerOrigin::remote("https://staging.example.org/me")));
  EXPECT_FALSE(a->check("update_status", "main", "main", CallerOrigin::remote("https://" + kHost + "/me")));
}

TEST(CommandAuthority, DeniedTableWinsOverAllowed) {
  const auto pattern = *kelmo::platform::url::UrlPattern::parse("https://h/*");
  const CommandGrant grant{std::nullopt, {"main"}, {}, RemoteContext{pattern}};
  // The same grant stands in both tables, so the caller matches each of them and only precedence
  // decides the result.
  CommandTable allowed{{"cmd", {grant}}}, denied{{"cmd", {grant}}};
  CommandAuthority a({}, allowed, denied, {}, {}, true);
  EXPECT_FALSE(a.check("cmd", "main", "main", CallerOrigin::remote("https://h/")));
  // A denial for another origin leaves this one alone.
  CommandAuthority b({}, allowed,
                     CommandTable{{"cmd", {CommandGrant{std::nullopt, {"main"}, {}, LocalContext{}}}}}, {},
                     {}, true);
  EXPECT_TRUE(b.check("cmd", "main", "main", CallerOrigin::remote("https://h/")));
}

// "*" also matches nothing at all, while "?" needs exactly one character, so "ma?n" refuses "man".
// "[a-l]ain" refuses "main" because m comes after l. A "]" straight after the opening bracket is a
// member of the set, and the unclosed "[main" does not match "main".
TEST(WindowPatterns, ShellStyleWildcards) {
  const struct {
    const char* pattern;
    const char* label;
    bool matches;
  } cases[] = {
      {"main", "main", true},    {"main", "Main", false},    {"main", "mainx", false},
      {"main", "", false},       {"m*", "main", true},       {"*", "", true},
      {"*n", "main", true},      {"m*x", "main", false},     {"ma?n", "main", true},
      {"ma?n", "man", false},    {"[mn]ain", "main", true},  {"[!m]ain", "main", false},
      {"[!m]ain", "nain", true}, {"[a-n]ain", "main", true}, {"[a-l]ain", "main", false},
      {"[]]", "]", true},        {"[main", "main", false},   {"*-*", "a-b", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wildcard_matches(c.pattern, c.label), c.matches) << c.pattern << " " << c.label;
}

}  // namespace
