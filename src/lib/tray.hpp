#pragma once
// The tray icon and its menu: the way back to a hidden window and the only way to quit.

#include <string>

#include "platform/app/app_handle.hpp"
#include "platform/result.hpp"

namespace kelmo::platform::tray {
struct IconEvent;
}

namespace kelmo_lib {

// Main thread, during setup: builds the items, the menu and the icon "tray"; stores the "update"
// item in TrayItems. Any failure fails the setup step.
kelmo::Expected<void> build_tray(const kelmo::platform::app::AppHandle& app);

// Main thread.
void on_tray_menu_event(const kelmo::platform::app::AppHandle& app, const std::string& id);
void on_tray_icon_event(const kelmo::platform::app::AppHandle& app, const kelmo::platform::tray::IconEvent& event);

// Any thread: the "update" item reads "Restart to update (<version>)" and is enabled.
void set_tray_update_ready(const kelmo::platform::app::AppHandle& app, const std::string& version);

// Any thread: the tooltip of the icon "tray"; nothing before the tray exists.
void set_tray_tooltip(const std::string& text);

}  // namespace kelmo_lib
