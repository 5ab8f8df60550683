/*
 * Builds the tray icon and menu, and turns clicks and update news into actions. build_tray keeps
 * the icon in tray_icon and the update item in TrayItems, each under its own mutex, because the
 * two setters may be called from other threads. Menu clicks arrive by item id, so the ids given to
 * MenuItem::create must match those tested in on_tray_menu_event.
 */
#include "lib/tray.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

#include "kelmo/build_config.hpp"
#include "lib/icon.hpp"
#include "lib/shell.hpp"
#include "platform/ipc/page_events.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/tray/tray.hpp"
#include "updates/appimage.hpp"
#include "updates/check.hpp"
#include "updates/commands.hpp"

namespace kelmo_lib {

namespace tray = kelmo::platform::tray;
using kelmo::platform::app::AppHandle;

namespace {

// The icon lives for the life of the process, found by its id.
std::mutex tray_mutex;
std::unique_ptr<tray::TrayIcon> tray_icon;  // guarded by tray_mutex

}  // namespace

kelmo::Expected<void> build_tray(const AppHandle& app) {
  bool supported = updates::is_appimage();
  auto open = tray::MenuItem::create("open", "Open Kelmo", true);
  auto reload = tray::MenuItem::create("reload", "Reload", true);
  auto site = tray::MenuItem::create("site", "Open in browser", true);
  auto quit = tray::MenuItem::create("quit", "Quit Kelmo", true);
  // Outside an AppImage the item is disabled, so a click on it cannot start a check.
  auto update = tray::MenuItem::create("update", supported ? "Check for updates" : "Kelmo is up to date", supported);

  auto menu = tray::Menu::build({open, reload, site, tray::Separator{}, update, tray::Separator{}, quit});
  if (!menu) return kelmo::unexpected(menu.error());

  {
    // The menu and TrayItems share this item, so relabelling it later changes the menu itself.
    // TrayItems must already be managed, or state() ends the program.
    auto& items = app.state<TrayItems>();
    std::lock_guard lock(items.mutex);
    items.update = update;
  }

  Image image = default_window_icon();
  tray::TrayOptions options;
  options.id = "tray";
  options.icon.width = static_cast<int>(image.width);
  options.icon.height = static_cast<int>(image.height);
  options.icon.rgba.assign(image.rgba.begin(), image.rgba.end());
  options.tooltip = std::string(build_config::kProductName);
  options.menu = *menu;
  options.on_menu_event = [app](const std::string& id) { on_tray_menu_event(app, id); };
  options.on_icon_event = [app](const tray::IconEvent& event) { on_tray_icon_event(app, event); };
  auto icon = tray::TrayIcon::build(std::move(options));
  if (!icon) return kelmo::unexpected(icon.error());
  std::lock_guard lock(tray_mutex);
  tray_icon = std::move(*icon);
  return {};
}

void on_tray_menu_event(const AppHandle& app, const std::string& id) {
  if (id == "open") {
    show_main_window(app);
  } else if (id == "reload") {
    auto window = app.get_webview_window(kelmo::platform::ipc::kMainWindow);
    if (!window) return;
    window->eval("location.reload()");
    show_main_window(app);
  } else if (id == "site") {
    open_outside(app, "https://" + std::string(build_config::kServiceHost) + "/me");
  } else if (id == "update") {
    // One item serves two jobs: with a version pending, a click installs it on the spot; otherwise
    // it starts a check on the shared runtime, off the main loop.
    if (updates::pending_version(app)) {
      // A successful install has asked the application to exit; only an error comes back.
      if (auto installed = updates::update_install(app); !installed) {
        std::string line = "[kelmo] update: " + installed.error() + "\n";
        std::fputs(line.c_str(), stderr);
      }
    } else {
      auto& runtime = kelmo::platform::runtime::shared();
      runtime.spawn([&runtime, app]() { return updates::tray_update_check(runtime, app); });
    }
  } else if (id == "quit") {
    // Set before exit, so that a close request arriving during shutdown is not turned into a hide.
    QUITTING.exchange(true);
    app.exit(0);
  }
}

void on_tray_icon_event(const AppHandle& app, const tray::IconEvent& event) {
  // Acts on release only, so one click, a press and a release, raises the window once.
  if (event.button == tray::MouseButton::Left && event.state == tray::ButtonState::Up) show_main_window(app);
}

void set_tray_update_ready(const AppHandle& app, const std::string& version) {
  auto& items = app.state<TrayItems>();
  std::lock_guard lock(items.mutex);
  // Empty until build_tray has stored the item.
  if (!items.update) return;
  items.update->set_text("Restart to update (" + version + ")");
  items.update->set_enabled(true);
}

// Our tray library shows the tooltip as the indicator's title (and its description).
void set_tray_tooltip(const std::string& text) {
  std::lock_guard lock(tray_mutex);
  if (tray_icon) tray_icon->set_tooltip(text);
}

}  // namespace kelmo_lib
