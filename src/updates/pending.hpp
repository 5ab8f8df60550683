#pragma once
// Managed state of updates: the downloaded and verified update, if any.

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/updater/manifest.hpp"

namespace kelmo_lib::updates {

// A downloaded update whose bytes verified against its signature; its version is update.version.
struct PendingUpdate {
  kelmo::platform::updater::Update update;
  std::vector<std::uint8_t> bytes;
};

// Held only to read the version, to store a new update or to take it out: never across a
// network request, an install or a page or tray operation.
class Pending {
 public:
  std::mutex mutex;
  std::optional<PendingUpdate> update;  // guarded by mutex
};

}  // namespace kelmo_lib::updates
