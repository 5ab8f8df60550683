#pragma once
// The room client's own thread with its own GMainContext: signalling (libsoup) and the WebRTC
// pipelines' bookkeeping run here, so the client needs no main loop of the application's.

#include <glib.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace kelmo::platform::livekit {

// Posts work to a loop's context. Shared with callbacks of GStreamer threads: posting is always
// queued (never run on the posting thread) and work posted after the loop stopped is dropped.
class Dispatcher {
 public:
  explicit Dispatcher(GMainContext* context);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Any thread.
  void post(std::function<void()> work) const;
  GMainContext* context() const { return context_; }

 private:
  GMainContext* context_;  // own reference
};

// A timer or other source attached to the loop; destroying it removes the source. Loop thread.
class LoopSource {
 public:
  LoopSource() = default;
  explicit LoopSource(GSource* source) : source_(source) {}
  LoopSource(LoopSource&& other) noexcept : source_(std::exchange(other.source_, nullptr)) {}
  LoopSource& operator=(LoopSource&& other) noexcept;
  ~LoopSource() { reset(); }
  void reset();
  explicit operator bool() const { return source_ != nullptr; }

 private:
  GSource* source_ = nullptr;
};

class ClientLoop {
 public:
  // Starts the thread, named for debuggers.
  explicit ClientLoop(const char* thread_name);
  // Stops the loop and joins the thread (see stop()).
  ~ClientLoop();
  ClientLoop(const ClientLoop&) = delete;
  ClientLoop& operator=(const ClientLoop&) = delete;

  const std::shared_ptr<Dispatcher>& dispatcher() const { return dispatcher_; }
  GMainContext* context() const { return dispatcher_->context(); }
  // Any thread.
  bool on_loop_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Any thread. Queues work on the loop.
  void post(std::function<void()> work) const { dispatcher_->post(std::move(work)); }

  // Loop thread. Calls tick every interval until it returns false or the source is dropped.
  LoopSource add_timer(std::chrono::milliseconds interval, std::function<bool()> tick) const;

  // Any thread but the loop's. Runs last on the loop, then quits it and joins the thread. Work
  // posted afterwards is dropped. Idempotent.
  void stop(std::function<void()> last = {});

 private:
  std::shared_ptr<Dispatcher> dispatcher_;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace kelmo::platform::livekit
