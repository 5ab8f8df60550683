#pragma once
// The entry points of updates, called by the shell in start-up order.

#include "platform/app/app.hpp"
#include "platform/app/app_handle.hpp"
#include "platform/ipc/command_registry.hpp"
#include "updates/shell.hpp"

namespace kelmo_lib::updates {

// Before the build: manages a fresh Pending (the verified update, none yet).
void manage_state(kelmo::platform::app::Builder& builder);

// Set-up only: update_check (a task), update_status and update_install (in the call).
void add_commands(kelmo::platform::ipc::CommandRegistry& registry);

// Set-up: takes the updater's settings and the shell's hooks, then starts the background checks
// on the shared runtime when running from an AppImage. Any thread.
void start(const kelmo::platform::app::AppHandle& app, Config config);

}  // namespace kelmo_lib::updates
