#pragma once

namespace kelmo_lib {

// Builds the application (facilities, managed state, handlers, the context on its own thread)
// and runs its event loop. Never returns.
[[noreturn]] void run_application();

}  // namespace kelmo_lib
