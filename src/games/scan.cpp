/*
 * Decides which game and which application are running by passing each process through a chain of
 * tests: excluded names are dropped, then the known-games list is tried, or the built-in table
 * while no list is set, and last the Steam folders. The hits are gathered per kind and handed to
 * pick_detection together with the pick of the scan before. The scanner carries those picks, the
 * name index and the Steam cache over to the next scan.
 */
#include "games/scan.hpp"

#include <algorithm>
#include <unordered_set>

#include "games/text.hpp"

namespace kelmo_lib::games {
namespace {

bool excluded(std::string_view name) {
  static const std::unordered_set<std::string_view> names(EXCLUDED_PROCESS_NAMES.begin(),
                                                          EXCLUDED_PROCESS_NAMES.end());
  return names.contains(name);
}

std::vector<std::string> normalised_paths(const Entry& entry) {
  std::vector<std::string> out;
  if (entry.path) {
    for (const std::string& fragment : *entry.path)
      out.push_back(forward_slashes(ascii_lower(fragment)));
  }
  return out;
}

bool name_matches(const Entry& entry, std::string_view name) {
  if (std::find(entry.exe.begin(), entry.exe.end(), name) != entry.exe.end()) return true;
  if (!entry.prefix) return false;
  return std::any_of(entry.prefix->begin(), entry.prefix->end(), [&](const std::string& prefix) {
    // An empty prefix would match every name, so it counts as no match.
    return !prefix.empty() && name.starts_with(prefix);
  });
}

// The process's paths in ASCII lower case, made at the first need.
class LoweredPaths {
 public:
  // Keeps a reference, so the process must outlive this object.
  explicit LoweredPaths(const ProcessInfo& process) : process_(process) {}
  const std::vector<std::string>& get() {
    if (!ready_) {
      for (const std::string& path : process_.paths) lowered_.push_back(ascii_lower(path));
      ready_ = true;
    }
    return lowered_;
  }

 private:
  const ProcessInfo& process_;
  std::vector<std::string> lowered_;
  bool ready_ = false;
};

// `fragments` lower-case with forward slashes; no fragments impose nothing.
bool path_matches(const std::vector<std::string>& fragments, LoweredPaths& paths) {
  if (fragments.empty()) return true;
  for (const std::string& path : paths.get()) {
    for (const std::string& fragment : fragments) {
      if (path.find(fragment) != std::string::npos) return true;
    }
  }
  return false;
}

std::optional<Detection> builtin_detection(std::string_view name) {
  for (const BuiltinGame& row : BUILTIN_GAMES) {
    if (row.process == name)
      return Detection{{std::nullopt, std::string(row.name), "game", std::nullopt, std::nullopt},
                       kNameMatchRank};
  }
  return std::nullopt;
}

std::optional<Detection> steam_detection(SteamCache& cache, const ProcessInfo& process) {
  // The executable's path comes first. When it lies in a Proton folder, steam_lookup turns it
  // down, and the game can still be found through the first argument.
  for (const std::string& path : process.paths) {
    if (auto found = steam_lookup(cache, path)) {
      return Detection{{std::nullopt, std::move(found->name), "game", found->appid, std::nullopt},
                       kSteamMatchRank};
    }
  }
  return std::nullopt;
}

}  // namespace

bool entry_matches(const Entry& entry, const ProcessInfo& process) {
  LoweredPaths paths(process);
  return name_matches(entry, process.name) && path_matches(normalised_paths(entry), paths);
}

// The map keys are views into the strings of the list, which list_ keeps alive and which cannot
// change because the vector is const. Each key leads to entry indices rather than to copies.
KnownGamesIndex::KnownGamesIndex(std::shared_ptr<const std::vector<Entry>> list)
    : list_(std::move(list)) {
  const std::vector<Entry>& entries = *list_;
  entry_paths_.reserve(entries.size());
  auto add = [](auto& map, std::string_view key, std::uint32_t index) {
    auto& indices = map[key];
    // Entries are added in ascending order, so looking at the last index is enough to drop a
    // repeat, such as an entry naming the same executable twice.
    if (indices.empty() || indices.back() != index) indices.push_back(index);
  };
  for (std::uint32_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    for (const std::string& exe : entry.exe) add(by_exe_, exe, i);
    if (entry.prefix) {
      for (const std::string& prefix : *entry.prefix) {
        if (prefix.empty()) continue;
        add(by_prefix_, prefix, i);
        prefix_lengths_.push_back(prefix.size());
      }
    }
    entry_paths_.push_back(normalised_paths(entry));
  }
  std::sort(prefix_lengths_.begin(), prefix_lengths_.end());
  prefix_lengths_.erase(std::unique(prefix_lengths_.begin(), prefix_lengths_.end()),
                        prefix_lengths_.end());
}

// With prefix lengths 3 and 6, the name "abcdefg" is looked up whole in by_exe_, then as "abc" and
// "abcdef" in by_prefix_, so the number of lookups depends on the distinct lengths and not on the
// number of entries.
const Entry* KnownGamesIndex::match(const ProcessInfo& process) const {
  const std::string_view name = process.name;
  std::vector<std::uint32_t> candidates;
  if (auto it = by_exe_.find(name); it != by_exe_.end()) candidates = it->second;
  for (std::size_t length : prefix_lengths_) {
    if (length > name.size()) break;
    if (auto it = by_prefix_.find(name.substr(0, length)); it != by_prefix_.end()) {
      candidates.insert(candidates.end(), it->second.begin(), it->second.end());
    }
  }
  if (candidates.empty()) return nullptr;
  // Executable and prefix hits arrive in separate runs; sorting brings back list order, so that
  // the first path match below is the earliest entry.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  LoweredPaths paths(process);
  for (std::uint32_t index : candidates) {
    if (path_matches(entry_paths_[index], paths)) return &(*list_)[index];
  }
  return nullptr;
}

GameScanner new_game_scanner(const DetectionEnv& env) {
  GameScanner scanner{
      kelmo::platform::process::ProcessTable(env.proc_root), env.own_pid, {}, {}, {}, {}};
  scanner.steam_cache.clock = env.clock;
  return scanner;
}

ScanResult scan_games(GameScanner& scanner, const Shared& shared) {
  const std::vector<ProcessInfo> processes = list_processes(scanner.processes, scanner.own_pid);
  const std::shared_ptr<const std::vector<Entry>> list = shared.list();
  // Comparing pointers is enough, since set_list makes a new vector each time and the index holds
  // the old one, whose address therefore cannot be reused.
  if (list && (!scanner.known_index || scanner.known_index->list() != list))
    scanner.known_index.emplace(list);

  std::vector<Detection> games, apps;
  for (const ProcessInfo& process : processes) {
    if (process.name.empty() || excluded(process.name)) continue;
    // A list that is set but empty still turns the built-in table off.
    if (!list) {
      if (auto found = builtin_detection(process.name)) {
        games.push_back(std::move(*found));
        continue;
      }
    } else if (const Entry* entry = scanner.known_index->match(process)) {
      // Any kind other than "app" counts as a game.
      const bool is_app = entry->kind == "app";
      (is_app ? apps : games)
          .push_back({{entry->id, entry->name, is_app ? "app" : "game", entry->steam, std::nullopt},
                      kNameMatchRank});
      continue;
    }
    if (auto found = steam_detection(scanner.steam_cache, process))
      games.push_back(std::move(*found));
  }

  ScanResult result{pick_detection(games, scanner.last_game),
                    pick_detection(apps, scanner.last_app)};
  scanner.last_game = result.game;
  scanner.last_app = result.app;
  return result;
}

}  // namespace kelmo_lib::games
