/*
 * Checks which origin a command call is credited with and whether the authority then admits it. A
 * row's header and document URL go into caller_origin, and the resulting origin goes on to a newly
 * made authority for one fixed command. The document can add a path to a header whose scheme, host
 * and port it shares; when the two disagree, the origin becomes "null" and the command is refused.
 * Being credited with a URL is not enough, since an unrelated site keeps its own URL and is still
 * refused.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "kelmo/build_config.hpp"
#include "lib/authority.hpp"
#include "lib/bridge.hpp"

using namespace kelmo_lib;

namespace {

// Built from the configured host, so the rows follow a change of kServiceHost.
const std::string kService = "https://" + std::string(build_config::kServiceHost);
const std::string kRefused = "null";  // the remote origin of a caller that may not claim one
// This word exists only in the table: the test puts it in place of origin.url() when is_local()
// holds.
const std::string kLocal = "local";

struct OriginCase {
  std::string what;
  std::string header;    // the engine's Origin header
  std::string document;  // the page-side script's document URL
  std::string expected;  // kLocal, or the remote URL the authority is asked about
  bool admitted;         // detect_icon from the window "main"
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OriginCase. A failing row is then printed by its description.
void PrintTo(const OriginCase& c, std::ostream* os) { *os << c.what; }

class CallerOriginTable : public ::testing::TestWithParam<OriginCase> {};

TEST_P(CallerOriginTable, TheDocumentCanOnlyNarrowTheHeader) {
  const auto& c = GetParam();
  const CallerOrigin origin = caller_origin(c.header, c.document);
  EXPECT_EQ(origin.is_local() ? kLocal : origin.url(), c.expected);
  // The command and both "main" labels stay fixed, so between rows only the origin can change the
  // result.
  const auto checked = make_command_authority()->check("detect_icon", "main", "main", origin);
  EXPECT_EQ(checked.has_value(), c.admitted);
  // The error is read only after a refusal. Its text is the same for a "null" origin and for a
  // foreign URL, so it does not tell the caller which of the two it was.
  if (!checked) {
    EXPECT_EQ(checked.error(), "Command detect_icon not allowed by ACL");
  }
}

// Ports and letter case are settled before the comparison: ":443" on https is the default and
// disappears from the expected URL, while ":8443" stays and makes a different origin that is
// refused. Rows get their number in the test name from their position, so inserting one renumbers
// those after it.
INSTANTIATE_TEST_SUITE_P(
    Table, CallerOriginTable,
    ::testing::Values(
        OriginCase{"start page", "kelmo://localhost", "kelmo://localhost/index.html", kLocal, true},
        OriginCase{"start page with a query", "kelmo://localhost", "kelmo://localhost/index.html?retry=1#x", kLocal,
                   true},
        OriginCase{"local header, web document", "kelmo://localhost", kService + "/me", kRefused, false},
        OriginCase{"local header, other local host", "kelmo://localhost", "kelmo://localhost.evil/index.html",
                   kRefused, false},
        OriginCase{"local header, no document", "kelmo://localhost", "", kRefused, false},
        OriginCase{"service /me", kService, kService + "/me", kService + "/me", true},
        OriginCase{"service path, query, fragment", kService, kService + "/a/b?x=1#f", kService + "/a/b?x=1#f",
                   true},
        OriginCase{"service root", kService, kService + "/", kService + "/", true},
        OriginCase{"service, default port written out", kService, kService + ":443/me", kService + "/me", true},
        OriginCase{"service, upper-case scheme and host", kService,
                   "HTTPS://" + std::string(build_config::kServiceHost) + "/me", kService + "/me", true},
        OriginCase{"service header, no document", kService, "", kRefused, false},
        OriginCase{"service header, blob document", kService, "blob:" + kService + "/6c1e", kRefused, false},
        OriginCase{"service header, srcdoc", kService, "about:srcdoc", kRefused, false},
        OriginCase{"service header, about:blank", kService, "about:blank", kRefused, false},
        OriginCase{"service header, data document", kService, "data:text/html,x", kRefused, false},
        OriginCase{"service header, not a URL", kService, "me", kRefused, false},
        OriginCase{"service header, claims the start page", kService, "kelmo://localhost/index.html", kRefused,
                   false},
        OriginCase{"service header, claims another host", kService, "https://elsewhere.test/me", kRefused, false},
        OriginCase{"service header, claims http", kService, "http://" + std::string(build_config::kServiceHost) + "/",
                   kRefused, false},
        OriginCase{"opaque origin claims the service", "null", kService + "/me", kRefused, false},
        OriginCase{"no header claims the service", "", kService + "/me", kRefused, false},
        OriginCase{"other origin claims the service", "https://elsewhere.test", kService + "/me", kRefused, false},
        OriginCase{"other origin, its own page", "https://elsewhere.test", "https://elsewhere.test/x",
                   "https://elsewhere.test/x", false},
        OriginCase{"http page of the service host", "http://" + std::string(build_config::kServiceHost),
                   "http://" + std::string(build_config::kServiceHost) + "/plain",
                   "http://" + std::string(build_config::kServiceHost) + "/plain", false},
        OriginCase{"subdomain of the service host", "https://sub." + std::string(build_config::kServiceHost),
                   "https://sub." + std::string(build_config::kServiceHost) + "/x",
                   "https://sub." + std::string(build_config::kServiceHost) + "/x", false},
        OriginCase{"service host on another port", kService + ":8443", kService + ":8443/me",
                   kService + ":8443/me", false}));

}  // namespace
