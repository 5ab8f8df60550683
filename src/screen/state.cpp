/*
 * Holds the active share and queues starts behind a gate. A start that finds the gate busy
 * suspends its coroutine as a stored handler, and each leave() wakes the one at the front. The
 * share is moved out under the lock, so of several paths ending it at once just one receives it.
 */
#include "screen/state.hpp"

#include <asio/post.hpp>

namespace kelmo_lib::screen {

kelmo::platform::runtime::Task<void> StartGate::enter() {
  auto initiate = [this](auto handler) {
    using Handler = decltype(handler);
    struct HandlerWaiter final : Waiter {
      explicit HandlerWaiter(Handler h) : handler(std::move(h)) {}
      void resume() override {
        auto executor = asio::get_associated_executor(handler);
        // Posted rather than called, so the woken coroutine never runs inside the leave() or
        // enter() that resumes it.
        asio::post(executor, std::move(handler));
      }
      Handler handler;
    };
    auto waiter = std::make_unique<HandlerWaiter>(std::move(handler));
    {
      std::lock_guard lock(mutex_);
      if (busy_) {
        waiting_.push_back(std::move(waiter));
        // Nothing completes the operation here; the coroutine stays suspended until leave()
        // reaches its waiter.
        return;
      }
      busy_ = true;
    }
    waiter->resume();
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate,
                                                                        asio::use_awaitable);
}

void StartGate::leave() {
  std::unique_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      busy_ = false;
      return;
    }
    // With busy_ still true, a newcomer arriving before the woken task runs queues up and cannot
    // overtake it.
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  // The gate stays busy: it passes straight to the next in line.
  next->resume();
}

std::optional<ShareSession> ScreenState::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(active_, std::nullopt);
}

std::optional<ShareSession> ScreenState::take_if_same(const ShareSession& share) {
  std::lock_guard lock(mutex_);
  if (!active_ || !(*active_ == share)) return std::nullopt;
  return std::exchange(active_, std::nullopt);
}

std::optional<ShareSession> ScreenState::take_if_flag(const StopFlag& stop) {
  std::lock_guard lock(mutex_);
  if (!active_ || active_->stop != stop) return std::nullopt;
  return std::exchange(active_, std::nullopt);
}

bool ScreenState::store_unless_stopped(ShareSession share) {
  std::lock_guard lock(mutex_);
  // Check and store share one lock: whoever sets the flag and then calls take_if_flag either
  // prevents the store or finds the share stored. The flag pointer must not be null.
  if (share.stop->load()) return false;
  active_ = std::move(share);
  return true;
}

bool ScreenState::holds(const ShareSession& share) const {
  std::lock_guard lock(mutex_);
  return active_ && *active_ == share;
}

bool ScreenState::holds_any() const {
  std::lock_guard lock(mutex_);
  return active_.has_value();
}

}  // namespace kelmo_lib::screen
