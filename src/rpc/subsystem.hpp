#pragma once
// Rich presence's entry point, called by the shell in start-up order.

#include <cstdint>
#include <optional>

#include "platform/app/app_handle.hpp"

namespace kelmo_lib::rpc {

// Starts the loopback server (127.0.0.1, first free port of 6473-6482) and the emit loop. The
// bound port, or none when every port is taken (the caller prints kPortsTakenNotice). Any thread.
std::optional<std::uint16_t> start(const kelmo::platform::app::AppHandle& app);

}  // namespace kelmo_lib::rpc
