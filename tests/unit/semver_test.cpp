/*
 * Feeds version texts to parse and checks the fields, the text form, the errors and the ordering
 * of the resulting Version values. The valid table runs both ways, from text to fields and back to
 * the same text, while the rejected table asks for no value and a non-empty error. The two
 * ordering tests dereference parse results unchecked, so they rely on texts that parse accepts.
 * The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/semver/semver.hpp"

namespace {

using kelmo::platform::semver::parse;
using kelmo::platform::semver::Version;
using Ids = std::vector<std::string>;

struct ValidCase {
  const char* text;
  Version want;
};

TEST(ContextSemver, ParsesValidVersions) {
  // The initialisers give the three numbers, then the pre-release identifiers, then the build
  // identifiers. Identifiers split at dots, not at later hyphens, so "1.0.0-x-y-z.--" yields
  // "x-y-z" and "--". The last row is 2^64 - 1, the largest number that 64 unsigned bits hold.
  const ValidCase cases[] = {
      {"0.4.0", {0, 4, 0, {}, {}}},
      {"1.2.3", {1, 2, 3, {}, {}}},
      {"10.20.30", {10, 20, 30, {}, {}}},
      {"0.0.0", {0, 0, 0, {}, {}}},
      {"1.0.0-alpha", {1, 0, 0, {"alpha"}, {}}},
      {"1.0.0-alpha.1", {1, 0, 0, {"alpha", "1"}, {}}},
      {"1.0.0-0.3.7", {1, 0, 0, {"0", "3", "7"}, {}}},
      {"1.0.0-x.7.z.92", {1, 0, 0, {"x", "7", "z", "92"}, {}}},
      {"1.0.0-x-y-z.--", {1, 0, 0, {"x-y-z", "--"}, {}}},
      {"1.0.0-alpha-1", {1, 0, 0, {"alpha-1"}, {}}},
      {"1.0.0-0a", {1, 0, 0, {"0a"}, {}}},  // alphanumeric: a leading zero is fine
      {"1.0.0+20130313144700", {1, 0, 0, {}, {"20130313144700"}}},
      {"1.0.0+001", {1, 0, 0, {}, {"001"}}},  // build metadata may have leading zeros
      {"1.0.0-beta+exp.sha.5114f85", {1, 0, 0, {"beta"}, {"exp", "sha", "5114f85"}}},
      {"1.0.0+21AF26D3----117B344092BD", {1, 0, 0, {}, {"21AF26D3----117B344092BD"}}},
      {"1.0.0-rc.1+build-1", {1, 0, 0, {"rc", "1"}, {"build-1"}}},
      {"18446744073709551615.0.0", {18446744073709551615u, 0, 0, {}, {}}},
  };
  for (const ValidCase& c : cases) {
    const auto v = parse(c.text);
    // ASSERT leaves the test before the dereferences below, and the streamed error() is evaluated
    // only on failure, when an error exists.
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error();
    EXPECT_EQ(*v, c.want) << c.text;
    EXPECT_EQ(v->to_string(), c.text);
  }
}

// Numeric parts and numeric pre-release identifiers refuse leading zeros, and surrounding white
// space is not trimmed. 18446744073709551616 is 2^64, one past the largest accepted number, so
// overflow must be an error and not wrap to 0.
TEST(ContextSemver, RejectsInvalidVersions) {
  for (const char* text : {"",
                           "1",
                           "1.2",
                           "1.2.3.4",
                           "1..3",
                           ".1.2",
                           "1.2.",
                           "01.2.3",
                           "1.02.3",
                           "1.2.03",
                           "v1.2.3",
                           " 1.2.3",
                           "1.2.3 ",
                           "1.2.3\n",
                           "-1.2.3",
                           "1.-2.3",
                           "+1.2.3",
                           "a.b.c",
                           "1.2.3-",
                           "1.2.3+",
                           "1.2.3-+b",
                           "1.2.3-01",
                           "1.2.3-alpha.01",
                           "1.2.3-a..b",
                           "1.2.3-a.",
                           "1.2.3-.a",
                           "1.2.3-a_b",
                           "1.2.3-a b",
                           "1.2.3+a..b",
                           "1.2.3+a+b",
                           "1.2.3+\xc3\xa9",
                           "18446744073709551616.0.0",
                           "1.99999999999999999999.0"}) {
    const auto v = parse(text);
    EXPECT_FALSE(v.has_value()) << '"' << text << '"';
    // EXPECT does not stop the loop, so a text that was wrongly accepted still gets here and has
    // no error to read.
    if (!v) {
      EXPECT_FALSE(v.error().empty());
    }
  }
}

TEST(ContextSemver, OrdersByPrecedence) {
  // Strictly ascending.
  const char* ascending[] = {
      "0.4.0",
      "0.4.1",
      "0.10.0",
      "1.0.0-0",
      "1.0.0-9",
      "1.0.0-10",
      "1.0.0-99999999999999999999",
      "1.0.0-0a",
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.0.1",
      "1.1.0",
      "1.9.0",
      "1.10.0",
      "2.0.0",
      "10.0.0",
  };
  std::vector<Version> v;
  for (const char* t : ascending) v.push_back(*parse(t));
  // The index is the rank, so comparing all 22 by 22 pairs checks both directions and each value
  // against itself. With i = 5 ("1.0.0-10") and j = 4 ("1.0.0-9") the answer must be greater,
  // which a plain text comparison would get wrong.
  for (std::size_t i = 0; i < v.size(); ++i) {
    for (std::size_t j = 0; j < v.size(); ++j) {
      const auto want = i <=> j;
      EXPECT_EQ(v[i] <=> v[j], want) << ascending[i] << " vs " << ascending[j];
    }
  }
}

TEST(ContextSemver, BuildMetadataDoesNotAffectPrecedence) {
  const Version a = *parse("1.0.0+a"), b = *parse("1.0.0+b"), plain = *parse("1.0.0");
  EXPECT_EQ(a <=> b, std::weak_ordering::equivalent);
  EXPECT_EQ(a <=> plain, std::weak_ordering::equivalent);
  EXPECT_FALSE(a < b || b < a);
  // Ordering and equality disagree here: a and b are equivalent under <=> yet not equal, so code
  // that needs the same version regardless of build must use <=>.
  EXPECT_NE(a, b) << "equality still sees the build metadata";
  EXPECT_LT(*parse("1.0.0-rc.1+zzz"), plain);
  // The patch number decides, although the build identifier 0 is smaller than 999.
  EXPECT_GT(*parse("1.0.1+0"), *parse("1.0.0+999"));
}

}  // namespace
