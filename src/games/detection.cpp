/*
 * Reduces a scan's candidates to one game in a single pass over an unsorted list, using a
 * three-way comparison that also looks at the previous pick, so equally strong matches do not make
 * the choice flip between scans.
 */
#include "games/detection.hpp"

#include <algorithm>
#include <string_view>

namespace kelmo_lib::games {

std::weak_ordering detection_order(const Detection& a, const Detection& b,
                                   const std::optional<DetectedGame>& previous) {
  if (a.match_rank != b.match_rank) {
    return a.match_rank > b.match_rank ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  if (previous) {
    // With "Zed" picked before, "Zed" beats an equally ranked "Abc", though an "Abc" of higher
    // rank has already won above. If both or neither bear the old name, byte order decides.
    const bool a_kept = a.game.name == previous->name, b_kept = b.game.name == previous->name;
    if (a_kept != b_kept) return a_kept ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp).
  const int c = std::string_view(a.game.name).compare(b.game.name);
  return c < 0   ? std::weak_ordering::less
         : c > 0 ? std::weak_ordering::greater
                 : std::weak_ordering::equivalent;
}

std::optional<DetectedGame> pick_detection(const std::vector<Detection>& candidates,
                                           const std::optional<DetectedGame>& previous) {
  // The first element of a stable sort is the first of the minimal elements: min_element's.
  auto best = std::min_element(
      candidates.begin(), candidates.end(),
      [&](const Detection& a, const Detection& b) { return detection_order(a, b, previous) < 0; });
  if (best == candidates.end()) return std::nullopt;
  return best->game;
}

}  // namespace kelmo_lib::games
