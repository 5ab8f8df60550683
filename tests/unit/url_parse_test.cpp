#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "platform/url/url.hpp"

using kelmo::platform::url::HostKind;
using kelmo::platform::url::Url;

namespace {

struct HrefCase {
  std::string input;
  std::string href;  // "" when the input is not an absolute URL
};

void PrintTo(const HrefCase& c, std::ostream* os) { *os << c.input; }

class UrlHref : public ::testing::TestWithParam<HrefCase> {};

TEST_P(UrlHref, Serialises) {
  const auto& c = GetParam();
  auto url = Url::parse(c.input);
  if (c.href.empty()) {
    EXPECT_FALSE(url) << c.input << " parsed as " << url->href();
    return;
  }
  ASSERT_TRUE(url) << c.input;
  EXPECT_EQ(url->href(), c.href);
  // The serialisation is a fixed point.
  auto again = Url::parse(url->href());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->href(), c.href);
}

INSTANTIATE_TEST_SUITE_P(
    Special, UrlHref,
    ::testing::Values(HrefCase{"https://APP.KELMO.CHAT/x", "https://app.kelmo.chat/x"},
                      HrefCase{"HTTPS://app.kelmo.chat:443/", "https://app.kelmo.chat/"},
                      HrefCase{"https://app.kelmo.chat:0443", "https://app.kelmo.chat/"},
                      HrefCase{"https://app.kelmo.chat:8443/a?b#c", "https://app.kelmo.chat:8443/a?b#c"},
                      HrefCase{"https://app.kelmo.chat:/x", "https://app.kelmo.chat/x"},
                      HrefCase{"http://host:80/", "http://host/"}, HrefCase{"ws://host:80", "ws://host/"},
                      HrefCase{"wss://host:443/x", "wss://host/x"}, HrefCase{"ftp://host:21/", "ftp://host/"},
                      HrefCase{"HTTP://EXAMPLE.COM:8080/A?B#C", "http://example.com:8080/A?B#C"},
                      HrefCase{"  https://a.b/\tc\n ", "https://a.b/c"},
                      HrefCase{"https:app.kelmo.chat/x", "https://app.kelmo.chat/x"},
                      HrefCase{"https:\\\\app.kelmo.chat\\x\\y", "https://app.kelmo.chat/x/y"},
                      HrefCase{"https:////app.kelmo.chat/", "https://app.kelmo.chat/"},
                      HrefCase{"https://a.b/x/../y/./z/%2e%2E/w", "https://a.b/y/w"},
                      HrefCase{"https://a.b/x/..", "https://a.b/"},
                      HrefCase{"https://a.b/a b?c d#e f", "https://a.b/a%20b?c%20d#e%20f"},
                      HrefCase{"https://a.b/?'x", "https://a.b/?%27x"},
                      HrefCase{"https://a.b/\xC3\xA9?\xC3\xA9#\xC3\xA9", "https://a.b/%C3%A9?%C3%A9#%C3%A9"},
                      HrefCase{"https://a.b/%zz%41", "https://a.b/%zz%41"},
                      HrefCase{"https://%41pp.kelmo.chat/", "https://app.kelmo.chat/"},
                      HrefCase{"https://app.kelmo.chat./", "https://app.kelmo.chat./"}));

INSTANTIATE_TEST_SUITE_P(
    Userinfo, UrlHref,
    ::testing::Values(HrefCase{"https://user:pw@app.kelmo.chat/", "https://user:pw@app.kelmo.chat/"},
                      HrefCase{"https://us er:p@ss@host/", "https://us%20er:p%40ss@host/"},
                      HrefCase{"https://user:@host/", "https://user@host/"},
                      HrefCase{"https://:pw@host/", "https://:pw@host/"},
                      HrefCase{"https://@host/", "https://host/"},
                      HrefCase{"https://app.kelmo.chat@evil.com/", "https://app.kelmo.chat@evil.com/"},
                      HrefCase{"https://user@/x", ""}));

INSTANTIATE_TEST_SUITE_P(
    Hosts, UrlHref,
    ::testing::Values(
        HrefCase{"https://0x7f.1/", "https://127.0.0.1/"}, HrefCase{"https://127.1/", "https://127.0.0.1/"},
        HrefCase{"https://2130706433/", "https://127.0.0.1/"},
        HrefCase{"https://0177.0.0.1/", "https://127.0.0.1/"},
        HrefCase{"https://1.2.3.4./", "https://1.2.3.4/"}, HrefCase{"https://256.0.0.1/", ""},
        HrefCase{"https://1.2.3.4.5/", ""}, HrefCase{"https://09/", ""}, HrefCase{"https://4294967296/", ""},
        HrefCase{"https://a.0x/", ""}, HrefCase{"https://a.0xg/", "https://a.0xg/"},
        HrefCase{"https://[::1]:8080/", "https://[::1]:8080/"},
        HrefCase{"https://[0:0:0:0:0:0:0:1]/", "https://[::1]/"},
        HrefCase{"https://[2001:DB8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/"},
        HrefCase{"https://[1:0:0:2:0:0:0:3]/", "https://[1:0:0:2::3]/"},
        HrefCase{"https://[1:2:3:4:5:6:7:8]/", "https://[1:2:3:4:5:6:7:8]/"},
        HrefCase{"https://[::ffff:192.168.0.1]/", "https://[::ffff:c0a8:1]/"},
        HrefCase{"https://[::]/", "https://[::]/"}, HrefCase{"https://[1:2:3]/", ""},
        HrefCase{"https://[::1/", ""}, HrefCase{"https://[::1::2]/", ""},
        HrefCase{"https://[::ffff:1.2.3]/", ""}, HrefCase{"https://[1:2:3:4:5:6:7:8:9]/", ""},
        HrefCase{"https://exa mple.com/", ""}, HrefCase{"https://ex%20ample.com/", ""},
        HrefCase{"https://a<b/", ""}, HrefCase{"https://a%/", ""},
        HrefCase{"https://b\xC3\xBC"
                 "cher.de/",
                 ""},
        HrefCase{"https:///", ""}, HrefCase{"https://", ""}, HrefCase{"https://host:99999/", ""},
        HrefCase{"https://host:65536/", ""}, HrefCase{"https://host:65535/", "https://host:65535/"},
        HrefCase{"https://host:8a/", ""}, HrefCase{"https://host:1:2/", ""}));

INSTANTIATE_TEST_SUITE_P(
    OtherSchemes, UrlHref,
    ::testing::Values(
        HrefCase{"file:///etc/passwd", "file:///etc/passwd"}, HrefCase{"file://localhost/etc", "file:///etc"},
        HrefCase{"file://Server/share", "file://server/share"}, HrefCase{"file:/x", "file:///x"},
        HrefCase{"file:///C:/x/../..", "file:///C:/"},
        HrefCase{"data:text/html,<b>hi</b>", "data:text/html,<b>hi</b>"},
        HrefCase{"blob:https://app.kelmo.chat/3f2a", "blob:https://app.kelmo.chat/3f2a"},
        HrefCase{"about:blank", "about:blank"}, HrefCase{"about:srcdoc", "about:srcdoc"},
        HrefCase{"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
        HrefCase{"tel:+1 555", "tel:+1 555"}, HrefCase{"javascript:alert(1)", "javascript:alert(1)"},
        HrefCase{"foo://Host/path", "foo://Host/path"}, HrefCase{"foo://h/?'x", "foo://h/?'x"},
        HrefCase{"foo:/a/../b", "foo:/b"}, HrefCase{"foo:/.//x", "foo:/.//x"}, HrefCase{"foo://", "foo://"},
        HrefCase{"foo://h\\x", ""}, HrefCase{"localhost:8080", "localhost:8080"}, HrefCase{"/relative", ""},
        HrefCase{"", ""}, HrefCase{"1http://x", ""}, HrefCase{"ht tp://x", ""}, HrefCase{"foo://a b/", ""}));

TEST(UrlParts, Components) {
  auto u = Url::parse("https://us:pw@APP.kelmo.chat:8443/me/x?q=1#top");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->username(), "us");
  EXPECT_EQ(u->password(), "pw");
  EXPECT_EQ(u->host(), "app.kelmo.chat");
  EXPECT_EQ(u->host_kind(), HostKind::domain);
  EXPECT_EQ(u->port(), 8443);
  EXPECT_EQ(u->pathname(), "/me/x");
  EXPECT_EQ(u->query(), "q=1");
  EXPECT_EQ(u->fragment(), "top");
  EXPECT_TRUE(u->is_special());
  EXPECT_FALSE(u->has_opaque_path());

  auto d = Url::parse("https://app.kelmo.chat:443");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->port(), std::nullopt);
  EXPECT_EQ(d->port_or_default(), 443);
  EXPECT_EQ(d->pathname(), "/");
  EXPECT_EQ(d->query(), std::nullopt);

  auto empty_query = Url::parse("https://h/?#");
  ASSERT_TRUE(empty_query);
  EXPECT_EQ(empty_query->query(), "");
  EXPECT_EQ(empty_query->fragment(), "");

  auto mail = Url::parse("mailto:a@b.c?subject=x");
  ASSERT_TRUE(mail);
  EXPECT_TRUE(mail->has_opaque_path());
  EXPECT_FALSE(mail->has_host());
  EXPECT_EQ(mail->pathname(), "a@b.c");
  EXPECT_EQ(mail->query(), "subject=x");

  auto opaque_host = Url::parse("foo://h");
  ASSERT_TRUE(opaque_host);
  EXPECT_EQ(opaque_host->host_kind(), HostKind::opaque);
  EXPECT_EQ(opaque_host->pathname(), "");

  EXPECT_EQ(Url::parse("https://[::1]/")->host_kind(), HostKind::ipv6);
  EXPECT_EQ(Url::parse("https://1.2.3.4/")->host_kind(), HostKind::ipv4);
  EXPECT_EQ(Url::parse("file:///x")->host_kind(), HostKind::empty);
}

TEST(UrlParts, Origin) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://app.kelmo.chat/me", "https://app.kelmo.chat"},
      {"https://app.kelmo.chat:443/x", "https://app.kelmo.chat"},
      {"https://app.kelmo.chat:8443/", "https://app.kelmo.chat:8443"},
      {"https://u:p@app.kelmo.chat/", "https://app.kelmo.chat"},
      {"http://[::1]:80/", "http://[::1]"},
      {"blob:https://app.kelmo.chat/3f2a", "https://app.kelmo.chat"},
      {"blob:null/3f2a", "null"},
      {"blob:file:///x", "null"},
      {"data:text/html,x", "null"},
      {"about:blank", "null"},
      {"file:///etc", "null"},
      {"foo://h/x", "null"},
  };
  for (const auto& [input, origin] : cases) {
    auto u = Url::parse(input);
    ASSERT_TRUE(u) << input;
    EXPECT_EQ(u->origin(), origin) << input;
  }
}

}  // namespace
