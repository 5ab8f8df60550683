#pragma once
// The page commands of game detection, `detect_set_list` and `detect_icon`, and how an `Entry` is
// read from the page's JSON (object or array form).

#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

#include "games/shared.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/value.hpp"

namespace kelmo_lib::games {

// Longer lists are dropped: the previous list stays.
inline constexpr std::size_t kMaxKnownGames = 20'000;

// Entry's fields in declared order; exe, path, prefix and steam may be left out (exe becomes
// empty), and null counts as absent for path, prefix and steam but not for exe.
constexpr auto json_record(std::type_identity<Entry>) {
  namespace json = kelmo::platform::json;
  return json::record<Entry>("Entry", json::required("id", &Entry::id), json::required("name", &Entry::name),
                             json::required("kind", &Entry::kind), json::with_default("exe", &Entry::exe),
                             json::with_default("path", &Entry::path),
                             json::with_default("prefix", &Entry::prefix),
                             json::with_default("steam", &Entry::steam));
}

// Replaces the known-games list with `items`, unless it holds more than kMaxKnownGames entries,
// in which case it is dropped and the stored list left as it was. Answers null either way. Any
// thread.
kelmo::platform::json::Value detect_set_list(Shared& state, std::vector<Entry> items);

// Looks the key up in the icon map; answers null (nothing fills the map). Any thread.
kelmo::platform::json::Value detect_icon(const Shared& state, const std::string& key);

}  // namespace kelmo_lib::games
