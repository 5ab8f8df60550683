/*
 * Checks how newer_release judges the version in an update manifest against the running one. Every
 * row is wrapped in the same minimal manifest, so the version alone decides the outcome. The
 * result has two layers: the outer one holds either an answer or an error text, and the inner one
 * is empty when the offer is not newer. One test covers ordering among well-formed versions, the
 * other covers versions that must be refused.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/updater/manifest.hpp"

namespace {

using kelmo::platform::semver::parse;
using kelmo::platform::updater::newer_release;

// The argument is pasted in as raw JSON, so a string brings its own quotes, while 1.5 or null
// produces a value of the wrong type. The platform key goes with the "x86_64" the tests pass.
std::string manifest_with_version(const std::string& version_json) {
  return R"({"version":)" + version_json +
         R"(,"platforms":{"linux-x86_64":{"url":"https://example.test/k.AppImage","signature":"c2ln"}}})";
}

struct Case {
  const char* current;
  const char* offered;  // JSON text of "version"
  const char* update;   // the update's version text; null when the offer is not newer
};

TEST(UpdaterVersion, OnlyAStrictlyNewerVersionIsAnUpdate) {
  const Case cases[] = {
      {"0.4.0", R"("0.4.1")", "0.4.1"},
      {"0.4.0", R"("0.5.0")", "0.5.0"},
      {"0.4.0", R"("1.0.0")", "1.0.0"},
      {"0.4.0", R"("v0.5.0")", "0.5.0"},  // the "v" is the manifest's, not the version's
      {"0.4.0", R"("0.4.0")", nullptr},
      {"0.4.0", R"("v0.4.0")", nullptr},
      {"0.4.0", R"("0.3.9")", nullptr},
      {"0.4.0", R"("0.4.0+build.7")", nullptr},  // build metadata does not order
      {"0.4.0+build.1", R"("0.4.0+build.2")", nullptr},
      {"0.4.0", R"("0.4.1+build.7")", "0.4.1+build.7"},
      {"0.4.0", R"("0.4.1-rc.1")", "0.4.1-rc.1"},
      {"0.4.0", R"("0.4.0-rc.1")", nullptr},  // a pre-release comes before its release
      {"1.0.0-rc.1", R"("1.0.0")", "1.0.0"},
      {"1.0.0-rc.1", R"("1.0.0-rc.2")", "1.0.0-rc.2"},
      {"1.0.0-rc.10", R"("1.0.0-rc.9")", nullptr},  // numeric identifiers compare as numbers
      {"1.0.0-rc.9", R"("1.0.0-rc.10")", "1.0.0-rc.10"},
      {"1.0.0-alpha", R"("1.0.0-alpha.1")", "1.0.0-alpha.1"},
      {"1.0.0-alpha.beta", R"("1.0.0-beta")", "1.0.0-beta"},
      {"1.0.0-beta", R"("1.0.0-alpha")", nullptr},
      {"1.0.0-1", R"("1.0.0-alpha")", "1.0.0-alpha"},  // numeric before alphanumeric
      {"9.0.0", R"("10.0.0")", "10.0.0"},
  };
  for (const Case& c : cases) {
    const auto current = parse(c.current);
    ASSERT_TRUE(current.has_value()) << c.current;
    const auto result = newer_release(manifest_with_version(c.offered), *current, "x86_64");
    // An older or equal offer must still succeed here; only the inner value tells it from an
    // update.
    ASSERT_TRUE(result.has_value()) << c.offered << ": " << result.error();
    if (!c.update) {
      EXPECT_FALSE(result->has_value()) << c.current << " vs " << c.offered;
      continue;
    }
    // This has to be an ASSERT, since the next lines dereference the inner value.
    ASSERT_TRUE(result->has_value()) << c.current << " vs " << c.offered;
    EXPECT_EQ((*result)->version, c.update);
    EXPECT_EQ((*result)->current_version, c.current);
  }
}

TEST(UpdaterVersion, MalformedVersionsAreManifestErrors) {
  const auto current = parse("0.4.0");
  // All of these are JSON strings that break the version grammar: "01.0.0" and "rc.01" have
  // leading zeros, and "vv1.0.0" shows that at most one "v" is dropped.
  for (const char* offered : {R"("")", R"("1.0")", R"("1.0.0.0")", R"("V1.0.0")", R"("vv1.0.0")",
                              R"(" 1.0.0")", R"("1.0.0 ")", R"("01.0.0")", R"("1.0.0-")",
                              R"("1.0.0-rc.01")", R"("1.0.0+")", R"("latest")"}) {
    const auto result = newer_release(manifest_with_version(offered), *current, "x86_64");
    ASSERT_FALSE(result.has_value()) << offered;
    EXPECT_TRUE(result.error().starts_with("Invalid update manifest: \"version\": "))
        << result.error();
  }
  // These are not JSON strings at all, so the test asks only that the error names the field, not
  // for the exact prefix above.
  for (const char* offered : {"1", "1.5", "null", "[\"1.0.0\"]"}) {
    const auto result = newer_release(manifest_with_version(offered), *current, "x86_64");
    ASSERT_FALSE(result.has_value()) << offered;
    EXPECT_NE(result.error().find("\"version\""), std::string::npos) << result.error();
  }
}

}  // namespace
