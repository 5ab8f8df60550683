#pragma once
// The entry points of screen sharing, called by the shell in start-up order.

#include "platform/app/app.hpp"
#include "platform/ipc/command_registry.hpp"

namespace kelmo_lib::screen {

// Before the build: manages a fresh ScreenState (the one active share, none yet).
void manage_state(kelmo::platform::app::Builder& builder);

// Set-up only: screen_sources (argument `thumbs`), screen_start (`opts`) and screen_stop, each a
// task.
void add_commands(kelmo::platform::ipc::CommandRegistry& registry);

}  // namespace kelmo_lib::screen
