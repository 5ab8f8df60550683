#pragma once

namespace kelmo_lib {

// The library entry: starts the client and runs its event loop. Does not return while the client runs.
void run();

}  // namespace kelmo_lib
