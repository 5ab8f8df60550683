#pragma once
// Managed state of game detection and the record in which the page describes one known game.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelmo_lib::games {

// One known game or application as the page supplies it (fields in declared order).
struct Entry {
  std::string id;
  std::string name;
  std::string kind;
  std::vector<std::string> exe;
  std::optional<std::vector<std::string>> path;
  std::optional<std::vector<std::string>> prefix;
  std::optional<std::uint32_t> steam;

  bool operator==(const Entry&) const = default;
};

// Two members, each behind its own mutex; no code path holds both.
class Shared {
 public:
  // Replaces the whole known-games list (present from then on).
  void set_list(std::vector<Entry> list) {
    auto fresh = std::make_shared<const std::vector<Entry>>(std::move(list));
    std::lock_guard lock(list_mutex_);
    list_.swap(fresh);
  }
  // A snapshot taken under the lock, so that matching never holds it; null until the page sets one.
  std::shared_ptr<const std::vector<Entry>> list() const {
    std::lock_guard lock(list_mutex_);
    return list_;
  }
  std::optional<std::string> icon(const std::string& key) const {
    std::lock_guard lock(icons_mutex_);
    auto it = icons_.find(key);
    if (it == icons_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex list_mutex_;
  std::shared_ptr<const std::vector<Entry>> list_;
  mutable std::mutex icons_mutex_;
  std::unordered_map<std::string, std::string> icons_;
};

}  // namespace kelmo_lib::games
