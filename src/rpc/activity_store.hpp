#pragma once
// The activities that local programs posted, one per application id, shared by the connection
// threads (which write them) and the emit thread (which prunes them and sends the newest).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>

namespace kelmo_lib::rpc {

using MonoTime = std::chrono::steady_clock::time_point;
using MonoClock = std::function<MonoTime()>;

// At most this many distinct application ids are held.
inline constexpr std::size_t kMaxApplications = 32;

struct StoredActivity {
  std::optional<std::uint32_t> pid;  // 1 to 4,294,967,295, or none
  MonoTime updated;                  // when the entry was last set
  nlohmann::json activity;           // always an object, as parsed (keys in byte order)
};

// Key: the application id, 1 to 19 ASCII digits, as posted (no normalising: "007" is not "7").
using ActivityMap = std::unordered_map<std::string, StoredActivity>;

// Created once when the server starts and shared by reference with every thread that serves it,
// for the life of the process.
struct ActivityStore {
  // The clock that stamps `updated` and that the emit thread measures ages with; tests hand in
  // one they control.
  explicit ActivityStore(MonoClock clock = &std::chrono::steady_clock::now)
      : now(std::move(clock)) {}

  std::mutex mutex;
  ActivityMap activities;  // guarded by `mutex`
  // Connections being served. Raised only by the accept thread (which alone compares it with the
  // limit), lowered by each connection thread when it ends.
  std::atomic<std::size_t> live_connections{0};
  const MonoClock now;  // any thread
};

// Removes, in place, entries whose program has ended (asked through `process_alive`, one process
// id at a time) and entries without a process id that are 120 s old or older at `now`. An entry
// with a process id is never removed for its age. Call with the store's mutex held.
void prune_stale_activities(ActivityMap& activities,
                            const std::function<bool(std::uint32_t)>& process_alive, MonoTime now);

// The entry with the latest `updated` time; among equal times the one met last in the map's
// iteration order. `activities` must not be empty. Call with the store's mutex held.
const ActivityMap::value_type& newest_activity(const ActivityMap& activities);

// The page event's detail: "null" for an empty map, else the compact object
// {"activity":<activity>,"appId":"<id>"} of the newest entry. Call with the store's mutex held.
std::string activity_payload(const ActivityMap& activities);

}  // namespace kelmo_lib::rpc
