#pragma once
// Managed state of updates: the downloaded and verified update, if any.

#include <memory>
#include <mutex>

namespace kelmo_lib::updates {

struct PendingUpdate;

class Pending {
 public:
  std::mutex mutex;
  std::shared_ptr<PendingUpdate> update;  // guarded by mutex
};

}  // namespace kelmo_lib::updates
