#include "games/commands.hpp"

#include <utility>

namespace kelmo_lib::games {

kelmo::platform::json::Value detect_set_list(Shared& state, std::vector<Entry> items) {
  if (items.size() <= kMaxKnownGames) state.set_list(std::move(items));
  return nullptr;
}

kelmo::platform::json::Value detect_icon(const Shared& state, const std::string& key) {
  // The map has no source of icons yet; what a found icon would answer is not settled.
  (void)state.icon(key);
  return nullptr;
}

}  // namespace kelmo_lib::games
