#pragma once
// Game detection's entry points, called by the shell in start-up order.

#include "platform/app/app.hpp"
#include "platform/app/app_handle.hpp"
#include "platform/ipc/command_registry.hpp"

namespace kelmo_lib::games {

// Before the build: manages a fresh Shared (the known-games list and icons).
void manage_state(kelmo::platform::app::Builder& builder);

// Set-up only: detect_set_list (in the call) and detect_icon (a task), both over Shared.
void add_commands(kelmo::platform::ipc::CommandRegistry& registry);

// Starts the detection loop on a thread of its own and returns at once. Any thread.
void start(const kelmo::platform::app::AppHandle& app);

}  // namespace kelmo_lib::games
