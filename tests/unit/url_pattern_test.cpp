#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "platform/url/pattern.hpp"

using kelmo::platform::url::UrlPattern;

namespace {

TEST(UrlPattern, ServicePatternComponents) {
  auto p = UrlPattern::parse("https://app.kelmo.chat/*");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->source(), "https://app.kelmo.chat/*");
  EXPECT_EQ(p->protocol(), "https");
  EXPECT_EQ(p->username(), "*");
  EXPECT_EQ(p->password(), "*");
  EXPECT_EQ(p->hostname(), "app.kelmo.chat");
  EXPECT_EQ(p->port(), "");
  EXPECT_EQ(p->pathname(), "/*");
  EXPECT_EQ(p->search(), "*");
  EXPECT_EQ(p->hash(), "*");
}

struct MatchCase {
  std::string url;
  bool matches;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.url; }

class ServicePattern : public ::testing::TestWithParam<MatchCase> {};

TEST_P(ServicePattern, Matches) {
  auto p = UrlPattern::parse("https://app.kelmo.chat/*");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->matches(std::string_view(GetParam().url)), GetParam().matches) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServicePattern,
    ::testing::Values(
        MatchCase{"https://app.kelmo.chat", true}, MatchCase{"https://app.kelmo.chat/", true},
        MatchCase{"https://app.kelmo.chat/me", true},
        MatchCase{"https://app.kelmo.chat/me/deep/er?x=1&y#frag", true},
        MatchCase{"https://app.kelmo.chat/?", true}, MatchCase{"https://APP.KELMO.CHAT/x", true},
        MatchCase{"https://app.kelmo.chat:443/", true}, MatchCase{"https://user:pw@app.kelmo.chat/", true},
        MatchCase{"https://app.kelmo.chat:8443/", false}, MatchCase{"https://app.kelmo.chat:80/", false},
        MatchCase{"https://app.kelmo.chat@evil.com/", false},
        MatchCase{"https://app.kelmo.chat.evil.com/", false},
        MatchCase{"https://evil.com/app.kelmo.chat/", false},
        MatchCase{"https://evil.com/?https://app.kelmo.chat/", false},
        MatchCase{"https://app.kelmo.chat./", false}, MatchCase{"http://app.kelmo.chat/", false},
        MatchCase{"http://app.kelmo.chat:443/", false}, MatchCase{"https://www.app.kelmo.chat/", false},
        MatchCase{"https://kelmo.chat/", false}, MatchCase{"https://xapp.kelmo.chat/", false},
        MatchCase{"wss://app.kelmo.chat/", false}, MatchCase{"blob:https://app.kelmo.chat/3f2a", false},
        MatchCase{"data:text/html,https://app.kelmo.chat/", false}, MatchCase{"about:blank", false},
        MatchCase{"about:srcdoc", false}, MatchCase{"file:///app.kelmo.chat/", false},
        MatchCase{"app.kelmo.chat/", false}, MatchCase{"", false}, MatchCase{"null", false}));

struct WideningCase {
  std::string pattern;
  std::string url;
  bool matches;
};

void PrintTo(const WideningCase& c, std::ostream* os) { *os << c.pattern << " ~ " << c.url; }

class PatternForms : public ::testing::TestWithParam<WideningCase> {};

TEST_P(PatternForms, Matches) {
  const auto& c = GetParam();
  auto p = UrlPattern::parse(c.pattern);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->matches(std::string_view(c.url)), c.matches) << c.pattern << " ~ " << c.url;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PatternForms,
    ::testing::Values(
        // An empty pathname or "/" widens to any path; empty search and hash to any.
        WideningCase{"https://h", "https://h/a/b?c#d", true}, WideningCase{"https://h/", "https://h/a", true},
        WideningCase{"https://h/a", "https://h/a?x#y", true},
        WideningCase{"https://h/a", "https://h/a/b", false},
        WideningCase{"https://h/a?", "https://h/a?x", true},
        WideningCase{"https://h/a?x=1", "https://h/a?x=1", true},
        WideningCase{"https://h/a?x=1", "https://h/a?x=2", false},
        WideningCase{"https://h/a#f", "https://h/a#g", false},
        WideningCase{"https://h/a#f", "https://h/a?q#f", true},
        WideningCase{"https://h/a#f", "https://h/a#f", true},
        // Literal path text is compared in the URL's encoded form.
        WideningCase{"https://h/a b", "https://h/a%20b", true},
        WideningCase{"https://h/\\*", "https://h/*", true},
        WideningCase{"https://h/\\*", "https://h/x", false},
        // A quote in the query is encoded for special schemes only, as the URL parser does.
        WideningCase{"https://h/a?q='x'", "https://h/a?q='x'", true},
        WideningCase{"kelmo://h/a?q='x'", "kelmo://h/a?q='x'", true},
        WideningCase{"kelmo://h/a?q='x'", "kelmo://h/a?q=%27x%27", false},
        // Ports: none named means the default port only.
        WideningCase{"https://h:8443/*", "https://h:8443/", true},
        WideningCase{"https://h:8443/*", "https://h/", false},
        WideningCase{"https://h:443/*", "https://h/", true},
        WideningCase{"https://h:*/*", "https://h:1/", true}, WideningCase{"http://*", "http://x/", true},
        WideningCase{"http://*", "http://x:8080/", false},
        // Host wildcards and case.
        WideningCase{"https://*.h/*", "https://a.h/", true},
        WideningCase{"https://*.h/*", "https://a.b.h/", true},
        WideningCase{"https://*.h/*", "https://h/", false}, WideningCase{"HTTPS://H/*", "https://h/x", true},
        // Userinfo named in the pattern.
        WideningCase{"https://u@h/*", "https://u@h/", true},
        WideningCase{"https://u@h/*", "https://h/", false},
        WideningCase{"https://u:p@h/*", "https://u:q@h/", false},
        // Schemes without an authority.
        WideningCase{"mailto:*", "mailto:a@b.c", true}, WideningCase{"tel:*", "tel:+1555", true},
        WideningCase{"mailto:*", "https://h/", false}, WideningCase{"*://h/*", "wss://h/x", true}));

TEST(UrlPattern, RefusesSyntaxOutsideTheSubset) {
  for (const char* source :
       {"https://h/:id", "https://h/(a|b)", "https://h/{a}", "https://h/a+", "https://h/*?",
        "app.kelmo.chat/*", ":/x", "https://h:8a/*", "ht tp://h/", "https://h/\\"}) {
    EXPECT_FALSE(UrlPattern::parse(source)) << source;
  }
}

}  // namespace
