/*
 * Pins the shell's rules for URLs, permissions, the start script and one command-line flag by
 * calling free functions with plain values. No window or application is needed, and the tests
 * share no state. The URL functions answer different questions and their lists do not match: tel:
 * links pass may_open_outside but not new_window_opens_outside. Likewise allow_navigation answers
 * OpenOutside for file: URLs that may_open_outside refuses, so that decision alone does not mean a
 * link may be opened.
 */
#include <gtest/gtest.h>

#include "lib/shell.hpp"

namespace {

using kelmo::platform::webview::PermissionAnswer;
using kelmo::platform::webview::PermissionKind;
using kelmo_lib::NavigationDecision;

struct NavCase {
  const char* url;
  NavigationDecision expected;
};

TEST(AllowNavigation, Table) {
  const NavCase cases[] = {
      {"kelmo://localhost/index.html", NavigationDecision::Allow},
      {"data:text/html,hi", NavigationDecision::Allow},
      {"blob:https://app.kelmo.chat/6c1e", NavigationDecision::Allow},
      {"about:blank", NavigationDecision::Allow},
      {"https://app.kelmo.chat/me", NavigationDecision::Allow},
      {"https://kelmo.chat/", NavigationDecision::Allow},
      {"http://kelmo.chat/", NavigationDecision::Allow},
      {"https://deep.sub.kelmo.chat/x?y#z", NavigationDecision::Allow},
      {"https://KELMO.CHAT/", NavigationDecision::Allow},
      {"https://open.spotify.com/track/1", NavigationDecision::Allow},
      {"https://apple.com/", NavigationDecision::Allow},
      {"https://user:pw@github.com:8443/a", NavigationDecision::Allow},
      {"http://localhost/", NavigationDecision::Allow},
      {"http://localhost:5173/app", NavigationDecision::Allow},
      {"https://localhost:1/", NavigationDecision::Allow},
      // Look-alikes: the entry's text without the dot before it.
      {"https://evilkelmo.chat/", NavigationDecision::OpenOutside},
      {"https://kelmo.chat.evil.com/", NavigationDecision::OpenOutside},
      {"https://notgithub.com/", NavigationDecision::OpenOutside},
      {"https://localhost.evil.com/", NavigationDecision::OpenOutside},
      {"https://example.com/", NavigationDecision::OpenOutside},
      {"file:///etc/passwd", NavigationDecision::OpenOutside},
      {"mailto:someone@kelmo.chat", NavigationDecision::OpenOutside},
      {"tel:+123", NavigationDecision::OpenOutside},
      {"ftp://kelmo.chat/", NavigationDecision::OpenOutside},
      {"javascript:alert(1)", NavigationDecision::OpenOutside},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kelmo_lib::allow_navigation(c.url), c.expected) << c.url;
  }
}

TEST(NewWindow, OpensOutsideOnlyForWebAndMail) {
  EXPECT_TRUE(kelmo_lib::new_window_opens_outside("https://example.com/"));
  EXPECT_TRUE(kelmo_lib::new_window_opens_outside("http://kelmo.chat/"));
  EXPECT_TRUE(kelmo_lib::new_window_opens_outside("mailto:a@b.c"));
  EXPECT_FALSE(kelmo_lib::new_window_opens_outside("about:blank"));
  EXPECT_FALSE(kelmo_lib::new_window_opens_outside("tel:+1"));
  EXPECT_FALSE(kelmo_lib::new_window_opens_outside("file:///tmp/x"));
  EXPECT_FALSE(kelmo_lib::new_window_opens_outside("javascript:void(0)"));
}

TEST(OpenOutside, OnlyWebMailAndTelephoneLinks) {
  for (const char* url : {"https://example.com/", "http://kelmo.chat/x", "mailto:a@b.c", "tel:+1555"})
    EXPECT_TRUE(kelmo_lib::may_open_outside(url)) << url;
  // Refused schemes include file:, since handing such a link to the desktop can open or start
  // something on the local disk. Text without a scheme is refused too.
  for (const char* url : {"file:///etc/passwd", "file:///home/u/run.desktop", "steam://run/730", "smb://host/share",
                          "javascript:alert(1)", "data:text/html,x", "about:blank", "kelmo://localhost/", "not a url"})
    EXPECT_FALSE(kelmo_lib::may_open_outside(url)) << url;
}

// Unlike allow_navigation, this takes no subdomains: both x.app.kelmo.chat and the parent
// kelmo.chat fail. The scheme must be https, and an empty URL, as a page without an address may
// give, is simply not a service page.
TEST(ServicePage, SchemeAndHostExactlyPortIgnored) {
  EXPECT_TRUE(kelmo_lib::is_service_page("https://app.kelmo.chat/me"));
  EXPECT_TRUE(kelmo_lib::is_service_page("https://app.kelmo.chat:8443/me"));
  EXPECT_FALSE(kelmo_lib::is_service_page("http://app.kelmo.chat/me"));
  EXPECT_FALSE(kelmo_lib::is_service_page("https://x.app.kelmo.chat/"));
  EXPECT_FALSE(kelmo_lib::is_service_page("https://kelmo.chat/"));
  EXPECT_FALSE(kelmo_lib::is_service_page("kelmo://localhost/index.html"));
  EXPECT_FALSE(kelmo_lib::is_service_page(""));
}

TEST(DecidePermission, AllowsMediaAndNotificationsOnServicePagesOnly) {
  // The list is kept by hand, so a new PermissionKind is covered only once it is added here.
  const PermissionKind all[] = {PermissionKind::Microphone,     PermissionKind::Camera,
                                PermissionKind::Location,       PermissionKind::Notifications,
                                PermissionKind::DisplayCapture, PermissionKind::PointerLock,
                                PermissionKind::Other};
  for (auto kind : all) {
    // Three of the seven kinds are granted. Location, DisplayCapture, PointerLock and Other must
    // come back as Default even on a service page.
    bool granted_here = kind == PermissionKind::Microphone || kind == PermissionKind::Camera ||
                        kind == PermissionKind::Notifications;
    EXPECT_EQ(kelmo_lib::decide_permission("https://app.kelmo.chat/me", kind),
              granted_here ? PermissionAnswer::Allow : PermissionAnswer::Default);
    // Never deny: other pages fall through to the webview-level handler.
    EXPECT_EQ(kelmo_lib::decide_permission("https://github.com/", kind), PermissionAnswer::Default);
    EXPECT_EQ(kelmo_lib::decide_permission("kelmo://localhost/index.html", kind), PermissionAnswer::Default);
  }
}

TEST(InitScript, CarriesVersionAndPlatform) {
  // The whole script is compared, spacing included, so a new version number or a build for another
  // platform needs a matching change here.
  EXPECT_EQ(kelmo_lib::init_script(), "window.__KELMO_DESKTOP__ = { version: \"0.4.0\", platform: \"linux\" };");
}

TEST(AfterUpdate, ExactArgumentAnywhere) {
  using V = std::vector<std::string>;
  // The flag counts at any position, even as the first element, and repeating it does no harm.
  EXPECT_TRUE(kelmo_lib::wants_after_update_delay(V{"kelmo-client", "--after-update"}));
  EXPECT_TRUE(kelmo_lib::wants_after_update_delay(V{"kelmo-client", "x", "--after-update", "--after-update"}));
  EXPECT_TRUE(kelmo_lib::wants_after_update_delay(V{"--after-update"}));
  EXPECT_FALSE(kelmo_lib::wants_after_update_delay(V{"kelmo-client"}));
  EXPECT_FALSE(kelmo_lib::wants_after_update_delay(V{"kelmo-client", "--after-update=1"}));
  EXPECT_FALSE(kelmo_lib::wants_after_update_delay(V{"kelmo-client", "--after-updates"}));
  EXPECT_FALSE(kelmo_lib::wants_after_update_delay(V{"kelmo-client", "--AFTER-UPDATE"}));
  EXPECT_FALSE(kelmo_lib::wants_after_update_delay(V{"kelmo-client", "-after-update"}));
  // "--after-update" has 14 characters, and the explicit length 15 keeps the NUL after them in the
  // string. A comparison through c_str() would stop at that NUL and wrongly accept the argument.
  EXPECT_FALSE(kelmo_lib::wants_after_update_delay(V{"kelmo-client", std::string("--after-update\0", 15)}));
}

}  // namespace
