#pragma once
// The application shell: start-up pieces, the main window's policies and shared operations.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app/app.hpp"
#include "platform/result.hpp"
#include "platform/webview/webview.hpp"

namespace kelmo::platform::tray {
class MenuItem;
}

namespace kelmo_lib {

// Set once, just before the application is asked to exit (tray "quit", update installed).
extern std::atomic<bool> QUITTING;

// The tray's "update" item, kept reachable for relabelling.
class TrayItems {
 public:
  std::mutex mutex;
  std::shared_ptr<kelmo::platform::tray::MenuItem> update;  // guarded by mutex
};

// Whether the arguments (program name first) ask for the after-update delay: an exact match of
// "--after-update" anywhere.
bool wants_after_update_delay(const std::vector<std::string>& args);

// The single-instance callback: another start handed over; show the window.
void on_second_instance(const kelmo::platform::app::AppHandle& app, const std::vector<std::string>& args,
                        const std::string& cwd);

// The setup step: main window, webview settings, tray, background subsystems.
kelmo::Expected<void> setup_app(const kelmo::platform::app::AppHandle& app);

// Window-event handler: a close request hides the window unless the program is quitting.
void handle_close_requested(const kelmo::platform::app::AppHandle& app, const std::string& label,
                            kelmo::platform::app::WindowEvent& event);

// Any thread: unminimize, show and focus "main"; nothing when it does not exist.
void show_main_window(const kelmo::platform::app::AppHandle& app);

// Any thread: opens an http, https, mailto or tel URL with the desktop's default handler; other
// URLs and errors are dropped.
void open_outside(const kelmo::platform::app::AppHandle& app, const std::string& url);

// ---- Policies of the main window (pure: no toolkit) ----

// Whether the URL is a page of the service origin: https and exactly the service host.
bool is_service_page(std::string_view url);

kelmo::platform::webview::PermissionAnswer decide_permission(std::string_view page_url,
                                                             kelmo::platform::webview::PermissionKind kind);

enum class NavigationDecision { Allow, OpenOutside };
NavigationDecision allow_navigation(std::string_view url);

// The main window's content security policy: frames may hold only what allow_navigation lets
// into the window. The engine then refuses any other frame navigation before the navigation hook
// is asked, which cannot tell a frame's navigation from the main frame's; so nothing a frame
// tries is opened outside.
std::string frame_source_policy();

// Whether a new-window request's URL goes to the system browser (it never creates a window).
bool new_window_opens_outside(std::string_view url);

// Whether open_outside hands the URL to the desktop: web, mail and telephone links only. Pages
// (including user content on allowed domains) must not steer file: or other scheme handlers.
bool may_open_outside(std::string_view url);

// "window.__KELMO_DESKTOP__ = { version: "0.4.0", platform: "linux" };"
std::string init_script();

}  // namespace kelmo_lib
