#pragma once
// The application handle that system code holds: windows by label, managed state by type, exit,
// and posting work to the main loop. It hides the toolkit: tests give it a backend of their own.

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "platform/fatal.hpp"

namespace kelmo::platform::app {

// A webview window as system code sees it. Every method may be called from any thread; the work
// is carried out on the main loop and its outcome is not waited for.
class WebviewWindow {
 public:
  virtual ~WebviewWindow() = default;
  virtual void eval(std::string script) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimize() = 0;
  virtual void set_focus() = 0;
};

// The readable name of a type ("kelmo_lib::games::Shared").
std::string type_name(const std::type_info& type);

// Managed state: one object per type, registered once before the application is built.
class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = states_.emplace(std::type_index(typeid(T)), std::move(value));
    if (!inserted)
      platform::fatal("state for type '" + type_name(typeid(T)) + "' is already being managed");
  }
  template <class T>
  T& get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end())
      platform::fatal("state() called before manage() for " + type_name(typeid(T)));
    return *std::any_cast<const std::shared_ptr<T>&>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::any> states_;
};

// What a running application provides behind the handle.
class AppBackend {
 public:
  virtual ~AppBackend() = default;
  // Any thread. Null when no window has that label.
  virtual std::shared_ptr<WebviewWindow> webview_window(std::string_view label) = 0;
  // Any thread: asks the event loop to end; the process then exits with this code.
  virtual void exit(int code) = 0;
  // Any thread: runs the function on the main loop, later (never inline).
  virtual void dispatch(std::function<void()> fn) = 0;
  StateRegistry& states() { return states_; }

 private:
  StateRegistry states_;
};

// Copyable handle, cloned into every thread and task that reaches windows, state or the tray.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppBackend> backend) : backend_(std::move(backend)) {}

  std::shared_ptr<WebviewWindow> get_webview_window(std::string_view label) const {
    return backend_ ? backend_->webview_window(label) : nullptr;
  }
  template <class T>
  T& state() const {
    return backend_->states().get<T>();
  }
  void exit(int code) const { backend_->exit(code); }
  void dispatch(std::function<void()> fn) const { backend_->dispatch(std::move(fn)); }
  const std::shared_ptr<AppBackend>& backend() const { return backend_; }

 private:
  std::shared_ptr<AppBackend> backend_;
};

}  // namespace kelmo::platform::app
