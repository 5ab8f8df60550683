/*
 * Checks how one detection is chosen from several candidates. The rank decides first, then whether
 * the name equals that of the previous pick, then the name compared byte by byte. pick_detection
 * is tested for the winner it returns, and detection_order for the sign of its three-way answer,
 * where a full tie is zero.
 */
#include <gtest/gtest.h>

#include "games/detection.hpp"

namespace {

using kelmo_lib::games::DetectedGame;
using kelmo_lib::games::Detection;
using kelmo_lib::games::detection_order;
using kelmo_lib::games::kNameMatchRank;
using kelmo_lib::games::kSteamMatchRank;
using kelmo_lib::games::pick_detection;

// The rank defaults to a name match, so a case names a rank only where it matters; the id serves
// to tell apart candidates of equal name.
Detection named(std::string name, std::uint8_t rank = kNameMatchRank,
                std::optional<std::string> id = std::nullopt) {
  return {{std::move(id), std::move(name), "game", std::nullopt, std::nullopt}, rank};
}
// Carries nothing but a name and a kind, which is enough because the previous pick is compared by
// name.
DetectedGame previous(std::string name) {
  return {std::nullopt, std::move(name), "game", std::nullopt, std::nullopt};
}

struct PickCase {
  const char* label;
  std::vector<Detection> candidates;
  std::optional<DetectedGame> previous;
  std::optional<std::string> picked;          // name
  std::optional<std::string> picked_id = {};  // to tell apart equal names
};

// "Beta" as previous pick wins over "Alpha" at equal rank but loses when it is only a Steam match.
// Byte order puts "Zeta" (0x5A) before "alpha" (0x61), and before a name starting with 0xC3, which
// a signed char comparison would put first.
TEST(DetectionOrder, PicksTheStrongestThenThePreviousThenByName) {
  const std::vector<PickCase> cases = {
      {"name match beats Steam match",
       {named("Alpha", kSteamMatchRank), named("Zeta")},
       std::nullopt,
       "Zeta"},
      {"previous pick kept", {named("Alpha"), named("Beta")}, previous("Beta"), "Beta"},
      {"without previous, by name", {named("Beta"), named("Alpha")}, std::nullopt, "Alpha"},
      {"previous only within a rank",
       {named("Beta", kSteamMatchRank), named("Alpha")},
       previous("Beta"),
       "Alpha"},
      {"previous absent from the list", {named("Gamma"), named("Beta")}, previous("Omega"), "Beta"},
      {"upper case before lower case", {named("alpha"), named("Zeta")}, std::nullopt, "Zeta"},
      {"prefix first", {named("Portal 2"), named("Portal")}, std::nullopt, "Portal"},
      {"bytes compare unsigned", {named("\xC3\x89lite"), named("Zeta")}, std::nullopt, "Zeta"},
      {"ties keep scan order",
       {named("Same", kNameMatchRank, "first"), named("Same", kNameMatchRank, "second")},
       std::nullopt,
       "Same",
       "first"},
      {"previous fields other than name ignored",
       {named("Same", kNameMatchRank, "a"), named("Same", kNameMatchRank, "b")},
       DetectedGame{"b", "Same", "app", 7, std::nullopt},
       "Same",
       "a"},
      {"empty list", {}, previous("Beta"), std::nullopt},
  };
  for (const PickCase& c : cases) {
    const auto pick = pick_detection(c.candidates, c.previous);
    ASSERT_EQ(pick.has_value(), c.picked.has_value()) << c.label;
    // An empty pick was expected here, as the line above has checked, and there is no name to
    // read.
    if (!pick) continue;
    EXPECT_EQ(pick->name, *c.picked) << c.label;
    if (c.picked_id) {
      EXPECT_EQ(pick->id, c.picked_id) << c.label;
    }
  }
}

TEST(DetectionOrder, TellsBeforeAfterOrNeither) {
  const auto a = named("A"), b = named("B"), a2 = named("A", kNameMatchRank, "other");
  EXPECT_TRUE(detection_order(a, b, std::nullopt) < 0);
  EXPECT_TRUE(detection_order(b, a, std::nullopt) > 0);
  // Differing ids do not break a tie; that is why the scan order decides between equal names.
  EXPECT_TRUE(detection_order(a, a2, std::nullopt) == 0);
  EXPECT_TRUE(detection_order(b, a, previous("B")) < 0);
  EXPECT_TRUE(detection_order(a, a2, previous("A")) == 0);
}

}  // namespace
