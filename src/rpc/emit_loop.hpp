#pragma once
// The emit thread: every 2 seconds it prunes the store and sends the newest activity to the page
// as "kelmo-desktop-rpc" when it changed, or again more than 15 seconds after the last send.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/app/app_handle.hpp"
#include "rpc/activity_store.hpp"

namespace kelmo_lib::rpc {

inline constexpr std::string_view kRpcEvent = "kelmo-desktop-rpc";
inline constexpr std::chrono::seconds kEmitInterval{2};
inline constexpr std::chrono::seconds kRepeatAfter{15};

// Whether a process with this id still exists. Called on the emit thread only.
using ProcessAlive = std::function<bool(std::uint32_t pid)>;

// A check over a process table of its own (read from /proc), refreshing one process per call.
ProcessAlive process_table_alive();

struct EmitLoopOptions {
  // Sleeps for the given time and says whether to go on; only tests ever answer false.
  // Empty: std::this_thread::sleep_for, always going on.
  std::function<bool(std::chrono::nanoseconds)> sleep;
  // Empty: process_table_alive().
  ProcessAlive process_alive;
};

// The emit thread's body. Times come from the store's clock. Never returns unless the sleep of
// `options` ends it.
void rich_presence_emit_loop(kelmo::platform::app::AppHandle app,
                             std::shared_ptr<ActivityStore> store, EmitLoopOptions options = {});

}  // namespace kelmo_lib::rpc
