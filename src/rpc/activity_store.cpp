#include "rpc/activity_store.hpp"

namespace kelmo_lib::rpc {

namespace {
constexpr auto kStaleAfter = std::chrono::seconds(120);
}  // namespace

void prune_stale_activities(ActivityMap& activities,
                            const std::function<bool(std::uint32_t)>& process_alive, MonoTime now) {
  std::erase_if(activities, [&](const ActivityMap::value_type& entry) {
    const StoredActivity& stored = entry.second;
    if (stored.pid) return !process_alive(*stored.pid);
    return now - stored.updated >= kStaleAfter;
  });
}

const ActivityMap::value_type& newest_activity(const ActivityMap& activities) {
  auto newest = activities.begin();
  for (auto it = activities.begin(); it != activities.end(); ++it) {
    if (it->second.updated >= newest->second.updated) newest = it;
  }
  return *newest;
}

std::string activity_payload(const ActivityMap& activities) {
  if (activities.empty()) return "null";
  const auto& [app_id, stored] = newest_activity(activities);
  // Keys in byte order: "activity" before "appId". Written piece by piece so that the activity is
  // not copied into a new object every cycle.
  constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
  std::string payload = "{\"activity\":";
  payload += stored.activity.dump(-1, ' ', false, kReplace);
  payload += ",\"appId\":";
  payload += nlohmann::json(app_id).dump(-1, ' ', false, kReplace);
  payload += '}';
  return payload;
}

}  // namespace kelmo_lib::rpc
