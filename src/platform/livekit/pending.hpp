#pragma once
// Replies the room client waits for on its loop, each with a deadline, and the run-and-wait of a
// public call on that loop.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/livekit/client_loop.hpp"
#include "platform/result.hpp"

namespace kelmo::platform::livekit {

// Replies awaited under a key (a track's cid, an offer's id). Each waiter is answered exactly
// once: by the reply, by its deadline, or by fail_all; clear() drops them unanswered. A waiter
// leaves the set before it is answered, so an answer may wait for more. Loop thread only.
template <class T, class Key>
class PendingReplies {
 public:
  using Done = std::function<void(Expected<T>)>;

  void wait(const ClientLoop& loop, Key key, std::chrono::milliseconds timeout,
            std::string timeout_text, Done done) {
    auto entry = std::make_unique<Entry>(Entry{std::move(key), std::move(done), {}});
    Entry* raw = entry.get();
    entry->timer = loop.add_timer(timeout, [this, raw, text = std::move(timeout_text)] {
      settle_where([raw](const Entry& e) { return &e == raw; }, unexpected(text));
      return false;
    });
    entries_.push_back(std::move(entry));
  }

  // Answers the first waiter whose key `match` accepts; false when none does.
  template <class Match>
  bool settle_if(Match match, Expected<T> result) {
    return settle_where([&](const Entry& e) { return match(e.key); }, std::move(result));
  }

  // Answers every waiter with the same result.
  void settle_all(const Expected<T>& result) {
    for (auto& entry : std::exchange(entries_, {})) {
      entry->timer.reset();
      entry->done(result);
    }
  }
  void fail_all(const std::string& error) { settle_all(unexpected(error)); }

  void clear() { entries_.clear(); }

 private:
  struct Entry {
    Key key;
    Done done;
    LoopSource timer;
  };

  template <class Pred>
  bool settle_where(Pred pred, Expected<T> result) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (!pred(**it)) continue;
      auto entry = std::move(*it);
      entries_.erase(it);
      entry->timer.reset();
      entry->done(std::move(result));
      return true;
    }
    return false;
  }

  std::vector<std::unique_ptr<Entry>> entries_;
};

// Any thread but the loop's. Runs `work` on the loop with a reply function and waits up to
// `timeout` for the first reply (later ones are dropped); nothing when the time ran out.
template <class T>
std::optional<T> run_and_wait(const ClientLoop& loop, std::chrono::milliseconds timeout,
                              std::function<void(std::function<void(T)> reply)> work) {
  struct Slot {
    std::promise<T> promise;
    std::once_flag once;
  };
  auto slot = std::make_shared<Slot>();
  auto future = slot->promise.get_future();
  loop.post([slot, work = std::move(work)] {
    work([slot](T value) {
      std::call_once(slot->once, [&] { slot->promise.set_value(std::move(value)); });
    });
  });
  if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace kelmo::platform::livekit
