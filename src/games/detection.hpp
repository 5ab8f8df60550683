#pragma once
// One detection and the order in which a scan's candidates are picked.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelmo_lib::games {

// Fields in the order the page event writes them.
struct DetectedGame {
  std::optional<std::string> id;  // the known-games entry's, when one matched
  std::string name;
  std::string kind;  // "game" or "app"
  std::optional<std::uint32_t> steam;
  std::optional<std::string> icon_key;  // nothing sets it

  bool operator==(const DetectedGame&) const = default;
};

inline constexpr std::uint8_t kNameMatchRank = 3;   // known-games entry or built-in game
inline constexpr std::uint8_t kSteamMatchRank = 2;  // Steam library folder

// A candidate of a scan: the detection and how strong the match that produced it was.
struct Detection {
  DetectedGame game;
  std::uint8_t match_rank = 0;
};

// Stronger matches first; among equal ranks the previous pick's name, then names in byte order.
// `less` means `a` goes first. Only the rank and the names take part.
std::weak_ordering detection_order(const Detection& a, const Detection& b,
                                   const std::optional<DetectedGame>& previous);

// The first candidate under `detection_order` (candidates that tie keep the scan's order);
// nothing for an empty list.
std::optional<DetectedGame> pick_detection(const std::vector<Detection>& candidates,
                                           const std::optional<DetectedGame>& previous);

}  // namespace kelmo_lib::games
