#pragma once
// Managed state of screen sharing: the one active share, if any.

#include <memory>
#include <mutex>

namespace kelmo_lib::screen {

struct ShareSession;

class ScreenState {
 public:
  std::mutex mutex;
  std::shared_ptr<ShareSession> active;  // guarded by mutex
};

}  // namespace kelmo_lib::screen
