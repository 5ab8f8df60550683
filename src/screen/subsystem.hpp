#pragma once
// The entry points of screen sharing, called by the shell in start-up order.

#include "platform/app/app.hpp"

namespace kelmo_lib::screen {

// Before the build: manages a fresh ScreenState (the one active share, none yet).
void manage_state(kelmo::platform::app::Builder& builder);

}  // namespace kelmo_lib::screen
