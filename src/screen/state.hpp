#pragma once
// Managed state of screen sharing: the one active share, if any, and the gate that lets one start
// run at a time.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/runtime.hpp"
#include "screen/room.hpp"

namespace kelmo_lib::screen {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The active share.
struct ShareSession {
  // Set to end the share's capture thread, which holds the other reference.
  StopFlag stop;
  // The joined room; the share's room watcher holds another reference.
  std::shared_ptr<ShareRoom> room;

  // The same share exactly when the room handles are the same object.
  friend bool operator==(const ShareSession& a, const ShareSession& b) { return a.room == b.room; }
};

// Lets one holder through at a time, in arrival order, without blocking a worker thread while it
// waits. Any thread; enter() from a task of the runtime.
class StartGate {
 public:
  kelmo::platform::runtime::Task<void> enter();
  void leave();

  // Leaves the gate when destroyed.
  class Pass {
   public:
    explicit Pass(StartGate& gate) : gate_(&gate) {}
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_) gate_->leave();
    }

   private:
    StartGate* gate_;
  };

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void resume() = 0;
  };
  std::mutex mutex_;
  bool busy_ = false;                            // guarded by mutex_
  std::deque<std::unique_ptr<Waiter>> waiting_;  // guarded by mutex_
};

// Every member may be used from any thread. The mutex is held only to take, store or compare.
class ScreenState {
 public:
  // Takes the stored share out, if any.
  std::optional<ShareSession> take();
  // Takes the stored share out if it is `share` (by room identity).
  std::optional<ShareSession> take_if_same(const ShareSession& share);
  // Takes the stored share out if its stop flag is `stop`.
  std::optional<ShareSession> take_if_flag(const StopFlag& stop);
  // Stores the share unless its stop flag is already set; whether it was stored. The start gate
  // keeps a second share from being stored meanwhile.
  bool store_unless_stopped(ShareSession share);
  // Whether `share` (by room identity) is the stored one.
  bool holds(const ShareSession& share) const;
  // Whether any share is stored.
  bool holds_any() const;

  StartGate& start_gate() { return gate_; }

 private:
  mutable std::mutex mutex_;
  std::optional<ShareSession> active_;  // guarded by mutex_
  StartGate gate_;
};

}  // namespace kelmo_lib::screen
