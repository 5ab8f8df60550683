/*
 * Runs the GTK application behind Builder, App and AppHandle. Builder collects plug-ins, handlers
 * and state in one shared Backend; build starts GTK and the plug-ins, and App::run posts the setup
 * step, enters the main loop and ends the process when the loop does. Windows are found by label
 * under a mutex, while the plug-in list and the event handler have no lock and must be complete
 * before the loop runs.
 */
#include "platform/app/app.hpp"

#include <glib.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>

#include "platform/fatal.hpp"
#include "platform/glib/post.hpp"
#include "platform/guard.hpp"

namespace kelmo::platform::app {
namespace {

class Backend final : public GtkBackend {
 public:
  std::vector<std::unique_ptr<Plugin>> plugins;
  Builder::WindowEventFn window_event_fn;
  // Lets window_event make an AppHandle from inside the object. It is weak because a shared
  // pointer to itself would keep the backend alive for good.
  std::weak_ptr<Backend> self;

  std::shared_ptr<WebviewWindow> webview_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }

  void exit(int code) override {
    // Stored before the quit is posted, so that run finds it once the loop ends. With several
    // calls, the last code stored wins.
    exit_code_.store(code);
    dispatch([] {
      // Quitting with no loop running is an error in GTK, hence the level test.
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

  void dispatch(std::function<void()> fn) override {
    // The default context is the main loop's: runs there, never inline.
    glib::post(nullptr, std::move(fn));
  }

  void add_window(const std::string& label, std::shared_ptr<WebviewWindow> window,
                  void* gtk_window) override {
    {
      std::lock_guard lock(mutex_);
      windows_[label] = std::move(window);
    }
    // Runs after the lock is released: a hook that looks up a window would otherwise block on the
    // same mutex.
    for (auto& p : plugins) p->on_window_created(label, gtk_window);
  }

  bool window_event(const std::string& label, WindowEventKind kind) override {
    WindowEvent event(kind);
    if (window_event_fn) window_event_fn(AppHandle(self.lock()), label, event);
    for (auto& p : plugins) p->on_window_event(label, event);
    // Removed last, so the handler and plug-ins can still find the window by its label.
    if (kind == WindowEventKind::Destroyed) {
      std::lock_guard lock(mutex_);
      windows_.erase(label);
    }
    return event.close_prevented();
  }

  int exit_code() const { return exit_code_.load(); }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<WebviewWindow>, std::less<>> windows_;
  std::atomic<int> exit_code_{0};
};

}  // namespace

struct Builder::impl {
  std::shared_ptr<Backend> backend = std::make_shared<Backend>();
  SetupFn setup;
};

struct App::impl {
  std::shared_ptr<Backend> backend;
  Builder::SetupFn setup;
};

Builder::Builder() : m_impl(std::make_unique<impl>()) { m_impl->backend->self = m_impl->backend; }
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  m_impl->backend->plugins.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::setup(SetupFn fn) {
  m_impl->setup = std::move(fn);
  return *this;
}
Builder& Builder::on_window_event(WindowEventFn fn) {
  m_impl->backend->window_event_fn = std::move(fn);
  return *this;
}
StateRegistry& Builder::backend_states() { return m_impl->backend->states(); }

kelmo::Expected<App, std::string> Builder::build(BuildSettings settings) {
  // Set before GTK starts, because GTK takes the default window class from the program name.
  g_set_prgname(settings.program_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    return kelmo::unexpected(std::string("failed to initialise GTK (is a display available?)"));
  }
  AppHandle handle(m_impl->backend);
  for (auto& p : m_impl->backend->plugins) {
    auto started = p->on_build(handle);
    if (!started) return kelmo::unexpected(started.error());
    // Plug-ins start in the order they were added, so those after this one are never started.
    if (*started == Plugin::Start::ExitNow) std::exit(0);
  }
  auto app = std::make_unique<App::impl>();
  app->backend = m_impl->backend;
  app->setup = std::move(m_impl->setup);
  return App(std::move(app));
}

App::App(std::unique_ptr<impl> m) : m_impl(std::move(m)) {}
App::App(App&&) noexcept = default;
App::~App() = default;

AppHandle App::handle() const { return AppHandle(m_impl->backend); }

void App::run() {
  AppHandle handle(m_impl->backend);
  // The setup step runs once the loop has started.
  m_impl->backend->dispatch([setup = std::move(m_impl->setup), handle] {
    if (!setup) return;
    // Holds the error reported when something other than a std::exception is thrown, since that
    // catch block assigns nothing.
    kelmo::Expected<void, std::string> result = kelmo::unexpected(std::string("unknown error"));
    try {
      result = setup(handle);
    } catch (const std::exception& e) {
      result = kelmo::unexpected(std::string(e.what()));
    } catch (...) {
    }
    if (!result) platform::fatal("Failed to setup app: " + result.error());
  });
  gtk_main();
  for (auto& p : m_impl->backend->plugins) p->on_exit();
  // std::_Exit need not flush stdio buffers, so output still waiting could be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  // Background threads (game loop, rich presence, runtime workers) are still running: end the
  // process without running static destructors under them.
  std::_Exit(m_impl->backend->exit_code());
}

}  // namespace kelmo::platform::app
