#pragma once
// An application handle for tests: a backend whose "main" window can come and go and records what
// was done to it, which records exit requests and queues dispatched work. No toolkit.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/app_handle.hpp"

namespace kelmo::testing {

class RecordingWindow final : public platform::app::WebviewWindow {
 public:
  void eval(std::string script) override { record("eval:" + script); }
  void show() override { record("show"); }
  void hide() override { record("hide"); }
  void unminimize() override { record("unminimize"); }
  void set_focus() override { record("focus"); }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Only the scripts evaluated, in order.
  std::vector<std::string> scripts() const {
    std::vector<std::string> out;
    for (const auto& call : calls())
      if (call.rfind("eval:", 0) == 0) out.push_back(call.substr(5));
    return out;
  }
  // The scripts evaluated since the last call, in order.
  std::vector<std::string> take_scripts() {
    std::vector<std::string> out;
    std::lock_guard lock(mutex_);
    for (const auto& call : calls_)
      if (call.rfind("eval:", 0) == 0) out.push_back(call.substr(5));
    calls_.clear();
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Like the real application, dispatch queues work for the main loop; here the test is that loop
// and runs the queue with run_pending().
class FakeBackend final : public platform::app::AppBackend {
 public:
  std::shared_ptr<platform::app::WebviewWindow> webview_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    return label == "main" && open_ ? window_ : nullptr;
  }
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    exits_.push_back(code);
  }
  void dispatch(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  }

  // Test thread: runs the queued work in order, and what that work queues in turn, until none is
  // left; how many ran.
  std::size_t run_pending() {
    std::size_t ran = 0;
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return ran;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
      ++ran;
    }
  }
  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

  void set_main_open(bool open) {
    std::lock_guard lock(mutex_);
    open_ = open;
  }
  // The window "main" answers with from now on, instead of main(); null: none.
  void set_main(std::shared_ptr<platform::app::WebviewWindow> window) {
    std::lock_guard lock(mutex_);
    window_ = std::move(window);
  }
  const std::shared_ptr<RecordingWindow>& main() const { return main_; }
  std::vector<int> exits() const {
    std::lock_guard lock(mutex_);
    return exits_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<RecordingWindow> main_ = std::make_shared<RecordingWindow>();
  std::shared_ptr<platform::app::WebviewWindow> window_ = main_;
  bool open_ = true;
  std::vector<int> exits_;
  std::deque<std::function<void()>> queue_;
};

struct FakeApp {
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  platform::app::AppHandle handle{backend};
};

}  // namespace kelmo::testing
