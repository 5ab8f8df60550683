/*
 * Hands the shell's start call to the loopback server's own entry, unchanged.
 */
#include "rpc/subsystem.hpp"

#include "rpc/server.hpp"

namespace kelmo_lib::rpc {

std::optional<std::uint16_t> start(const kelmo::platform::app::AppHandle& app) {
  return start_rpc_listener(app);
}

}  // namespace kelmo_lib::rpc
