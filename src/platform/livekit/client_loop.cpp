/*
 * Runs a GLib main loop on a dedicated thread and lets other threads hand it work. A ClientLoop
 * creates the context, shares it through a Dispatcher and starts the thread that iterates it;
 * posted closures and timer ticks then run there one at a time. Shutdown takes the same path:
 * stop() posts a last closure that quits the loop, then joins the thread.
 */
#include "platform/livekit/client_loop.hpp"

#include <pthread.h>

#include <memory>

#include "platform/glib/post.hpp"
#include "platform/guard.hpp"

namespace kelmo::platform::livekit {

namespace {

using Tick = std::function<bool()>;

gboolean run_tick(gpointer data) {
  // A tick that failed is not called again.
  const bool again = guarded(
      "room", [data] { return (*static_cast<Tick*>(data))(); }, false);
  return again ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void free_tick(gpointer data) { std::unique_ptr<Tick> reclaim(static_cast<Tick*>(data)); }

}  // namespace

Dispatcher::Dispatcher(GMainContext* context) : context_(g_main_context_ref(context)) {}

Dispatcher::~Dispatcher() { g_main_context_unref(context_); }

void Dispatcher::post(std::function<void()> work) const {
  // Always queued: GStreamer threads must never run the client's work themselves.
  glib::post(context_, std::move(work), "room");
}

LoopSource& LoopSource::operator=(LoopSource&& other) noexcept {
  if (this != &other) {
    reset();
    source_ = std::exchange(other.source_, nullptr);
  }
  return *this;
}

void LoopSource::reset() {
  if (!source_) return;
  // Destroying detaches the source from its context, and the unref gives up the reference taken
  // over at construction. After a tick returned false the source is already destroyed, and
  // destroying it again does nothing.
  g_source_destroy(source_);
  g_source_unref(source_);
  source_ = nullptr;
}

ClientLoop::ClientLoop(const char* thread_name) {
  GMainContext* context = g_main_context_new();
  dispatcher_ = std::make_shared<Dispatcher>(context);
  loop_ = g_main_loop_new(context, FALSE);
  g_main_context_unref(context);
  std::string name(thread_name);
  thread_ = std::thread([this, name] {
    // Linux rejects thread names longer than 15 characters plus the terminator.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    // Thread-default, so that libsoup and GIO attach their sources here.
    g_main_context_push_thread_default(this->context());
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(this->context());
  });
}

ClientLoop::~ClientLoop() {
  stop();
  g_main_loop_unref(loop_);
}

LoopSource ClientLoop::add_timer(std::chrono::milliseconds interval,
                                 std::function<bool()> tick) const {
  GSource* source =
      g_timeout_source_new(static_cast<guint>(std::max<int64_t>(1, interval.count())));
  g_source_set_callback(source, run_tick, std::make_unique<Tick>(std::move(tick)).release(),
                        free_tick);
  g_source_attach(source, context());
  return LoopSource(source);
}

void ClientLoop::stop(std::function<void()> last) {
  if (stopped_) return;
  stopped_ = true;
  // The quit is queued because a direct one could come before the thread enters g_main_loop_run
  // and be lost.
  post([this, last = std::move(last)] {
    if (last) last();
    g_main_loop_quit(loop_);
  });
  if (thread_.joinable()) thread_.join();
}

}  // namespace kelmo::platform::livekit
