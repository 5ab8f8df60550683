/*
 * Builds the main window, its webview settings, the tray and the background subsystems, and holds
 * the handlers that keep the window reachable while the program runs. setup_app wires the policy
 * functions into the window options as callbacks, so a navigation, new window or permission
 * question is decided when it comes up. Closing hides the window unless QUITTING is set; the tray
 * or a second start brings it back through show_main_window. The tray is built before updates
 * start, because their hooks relabel it.
 */
#include <cstdio>

#include "games/subsystem.hpp"
#include "kelmo/build_config.hpp"
#include "lib/shell.hpp"
#include "lib/tray.hpp"
#include "platform/ipc/page_events.hpp"
#include "platform/opener/opener.hpp"
#include "rpc/server.hpp"
#include "rpc/subsystem.hpp"
#include "updates/subsystem.hpp"

namespace kelmo_lib {

namespace webview = kelmo::platform::webview;
using kelmo::platform::app::AppHandle;
using kelmo::platform::app::WindowEvent;
using kelmo::platform::app::WindowEventKind;
using kelmo::platform::ipc::kMainWindow;

std::atomic<bool> QUITTING{false};

// The arguments and directory of the second start are ignored; it only brings the existing window
// forward.
void on_second_instance(const AppHandle& app, const std::vector<std::string>&, const std::string&) {
  show_main_window(app);
}

void show_main_window(const AppHandle& app) {
  auto window = app.get_webview_window(kMainWindow);
  if (!window) return;
  window->unminimize();
  window->show();
  window->set_focus();
}

void open_outside(const AppHandle&, const std::string& url) {
  if (!may_open_outside(url)) return;
  // Dropped on purpose: neither the caller nor the page hears of a failed open.
  [[maybe_unused]] auto opened = kelmo::platform::opener::open_url(url);
}

// Destroyed events and closes during a quit pass untouched. Otherwise the mark left on the event
// is what Backend::window_event returns to the window, which then stays and is only hidden.
void handle_close_requested(const AppHandle& app, const std::string& label, WindowEvent& event) {
  if (event.kind() != WindowEventKind::CloseRequested || QUITTING.load()) return;
  event.prevent_close();
  if (auto window = app.get_webview_window(label)) window->hide();
}

namespace {

// Pages of the service origin are granted every request; every other page is refused.
bool allow_permission_request(webview::Webview& view, webview::PermissionRequest& request) {
  if (is_service_page(view.url()))
    request.allow();
  else
    request.deny();
  // True in both cases: the request has been answered here, whichever way it went.
  return true;
}

void configure_webview(webview::Webview& view) {
  if (auto* settings = view.settings()) {
    settings->set_enable_media_stream(true);
    settings->set_enable_webrtc(true);
    settings->set_enable_mediasource(true);
    settings->set_media_playback_requires_user_gesture(false);
  }
  view.connect_permission_request(allow_permission_request);
}

// Updates get the compiled-in updater settings, and reach the tray and QUITTING only through
// these hooks.
updates::Config updates_config() {
  updates::Config config;
  config.updater.endpoints = {std::string(build_config::kUpdaterEndpoint)};
  config.updater.pubkey = std::string(build_config::kUpdaterPubkey);
  config.updater.current_version = std::string(build_config::kVersion);
  config.shell.set_tray_tooltip = set_tray_tooltip;
  config.shell.set_tray_update_ready = set_tray_update_ready;
  config.shell.set_quitting = [] { QUITTING.exchange(true); };
  return config;
}

}  // namespace

kelmo::Expected<void> setup_app(const AppHandle& app) {
  webview::WindowOptions options;
  options.label = std::string(kMainWindow);
  options.url = "index.html";
  options.title = std::string(build_config::kProductName);
  options.init_script = init_script();
  options.on_permission = [](webview::Webview& view, webview::PermissionKind kind) {
    return decide_permission(view.url(), kind);
  };
  // True loads the URL in the window. False cancels the load and offers the URL to the desktop,
  // where may_open_outside can still drop it. The handle is captured by value because the callback
  // outlives setup_app.
  options.on_navigation = [app](const std::string& url) {
    if (allow_navigation(url) == NavigationDecision::Allow) return true;
    open_outside(app, url);
    return false;
  };
  options.on_new_window = [app](const std::string& url) {
    if (new_window_opens_outside(url)) open_outside(app, url);
  };
  options.content_security_policy = frame_source_policy();
  options.width = 1280;
  options.height = 820;
  options.min_width = 400;
  options.min_height = 500;
  options.visible = true;
  options.centered = true;
  auto window = webview::build_window(app, std::move(options));
  if (!window) return kelmo::unexpected(window.error());

  webview::with_webview(std::string(kMainWindow), configure_webview);

  if (auto tray = build_tray(app); !tray) return tray;

  games::start(app);
  // A failed start here costs only a notice on stderr; a failed window or tray returns an error
  // instead, which App::run treats as fatal.
  if (!rpc::start(app)) std::fprintf(stderr, "%s\n", std::string(rpc::kPortsTakenNotice).c_str());
  updates::start(app, updates_config());
  return {};
}

}  // namespace kelmo_lib
