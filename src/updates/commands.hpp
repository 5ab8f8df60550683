#pragma once
// The pending update as the page and the tray meet it: its version, the announcement that it is
// ready, the three page commands and the install that relaunches the program.

#include <optional>
#include <string>
#include <string_view>

#include "platform/app/app_handle.hpp"
#include "platform/json/value.hpp"
#include "platform/result.hpp"
#include "platform/runtime/runtime.hpp"

namespace kelmo_lib::updates {

inline constexpr std::string_view kNoUpdateReady = "No update is ready.";
inline constexpr std::string_view kAfterUpdateArgument = "--after-update";

// Any thread: a copy of the pending update's version.
std::optional<std::string> pending_version(const kelmo::platform::app::AppHandle& app);

// The script that sets window.__KELMO_DESKTOP__.update and dispatches kelmo-desktop-update, with
// {"version": version} as both values.
std::string announcement_script(std::string_view version);

// Any thread: tells the page (in "main"), the tooltip and the tray's "update" item about the
// pending update; nothing when none is pending.
void announce_update_ready(const kelmo::platform::app::AppHandle& app);

// The command, as a task of `runtime`: {"state":"unsupported"} outside an AppImage, else a check:
// {"state":"latest"}, {"state":"ready","version":…} or the check's error text.
kelmo::platform::runtime::Task<kelmo::Expected<kelmo::platform::json::Value>> update_check(
    kelmo::platform::runtime::Runtime& runtime, kelmo::platform::app::AppHandle app);

// The command, in the call: the pending version (announced once more) or none.
std::optional<std::string> update_status(const kelmo::platform::app::AppHandle& app);

// The command, in the call, and the tray's install: takes the pending update out, installs it
// over the AppImage, starts the new program with "--after-update", sets QUITTING and asks the
// application to exit with 0. An error ("No update is ready." or the install's) leaves the
// program running, with nothing pending. Main thread or any; blocks on the disk.
kelmo::Expected<void> update_install(const kelmo::platform::app::AppHandle& app);

}  // namespace kelmo_lib::updates
