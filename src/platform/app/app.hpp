#pragma once
// The application framework: a builder with plug-ins, managed state and handlers, then a GTK main
// loop that runs for the life of the process.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/app/app_handle.hpp"
#include "platform/result.hpp"

namespace kelmo::platform::app {

enum class WindowEventKind { CloseRequested, Destroyed };

// A window event as the window-event handler sees it (main thread).
class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  WindowEventKind kind() const { return kind_; }
  // Only meaningful for CloseRequested: the window stays.
  void prevent_close() { prevented_ = true; }
  bool close_prevented() const { return prevented_; }

 private:
  WindowEventKind kind_;
  bool prevented_ = false;
};

// A facility added to the builder. All hooks run on the main thread.
class Plugin {
 public:
  virtual ~Plugin() = default;
  enum class Start { Continue, ExitNow };
  // While the application is built. ExitNow ends the process with status 0 (another instance
  // took over); an error text fails the build.
  virtual kelmo::Expected<Start, std::string> on_build(const AppHandle& app) { return Start::Continue; }
  // A window was created (before it is first shown); gtk_window is a GtkWindow*.
  virtual void on_window_created(const std::string& label, void* gtk_window) {}
  // Every window event, after the window-event handler ran.
  virtual void on_window_event(const std::string& label, const WindowEvent& event) {}
  // The event loop is about to end.
  virtual void on_exit() {}
};

struct BuildSettings {
  std::string identifier;    // reverse-domain application id
  std::string program_name;  // for the toolkit and WM_CLASS
};

class App;

class Builder {
 public:
  using SetupFn = std::function<kelmo::Expected<void, std::string>(const AppHandle&)>;
  using WindowEventFn = std::function<void(const AppHandle&, const std::string& label, WindowEvent&)>;

  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;

  Builder& plugin(std::unique_ptr<Plugin> plugin);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    backend_states().manage<T>(std::move(value));
    return *this;
  }
  Builder& setup(SetupFn fn);
  Builder& on_window_event(WindowEventFn fn);

  // Main thread. Initialises the toolkit and runs every plug-in's on_build. ExitNow ends the
  // process here with status 0.
  kelmo::Expected<App, std::string> build(BuildSettings settings);

 private:
  StateRegistry& backend_states();
  struct impl;
  std::unique_ptr<impl> m_impl;
};

class App {
 public:
  App(App&&) noexcept;
  ~App();
  AppHandle handle() const;
  // Main thread. Runs setup, then the event loop until exit is requested; then ends the process
  // with the requested code. Never returns.
  [[noreturn]] void run();

 private:
  friend class Builder;
  struct impl;
  explicit App(std::unique_ptr<impl> m);
  std::unique_ptr<impl> m_impl;
};

// Internal to the framework: what the webview layer needs of the running application.
class GtkBackend : public AppBackend {
 public:
  virtual void add_window(const std::string& label, std::shared_ptr<WebviewWindow> window,
                          void* gtk_window) = 0;
  // Main thread: called by a window for its events; returns whether the close was prevented.
  virtual bool window_event(const std::string& label, WindowEventKind kind) = 0;
};

}  // namespace kelmo::platform::app
