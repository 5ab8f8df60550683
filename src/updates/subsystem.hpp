#pragma once
// The entry points of updates, called by the shell in start-up order.

#include "platform/app/app.hpp"

namespace kelmo_lib::updates {

// Before the build: manages a fresh Pending (the verified update, none yet).
void manage_state(kelmo::platform::app::Builder& builder);

}  // namespace kelmo_lib::updates
