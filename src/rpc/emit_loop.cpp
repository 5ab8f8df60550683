#include "rpc/emit_loop.hpp"

#include <string>
#include <thread>
#include <utility>

#include "platform/ipc/page_events.hpp"
#include "platform/process/process_table.hpp"

namespace kelmo_lib::rpc {

ProcessAlive process_table_alive() {
  // std::function must be copyable; the table itself stays one, used by the emit thread alone.
  auto table = std::make_shared<kelmo::platform::process::ProcessTable>();
  return [table](std::uint32_t pid) {
    table->refresh_pid(pid);
    return table->find(pid) != nullptr;
  };
}

void rich_presence_emit_loop(kelmo::platform::app::AppHandle app,
                             std::shared_ptr<ActivityStore> store, EmitLoopOptions options) {
  if (!options.sleep) {
    options.sleep = [](std::chrono::nanoseconds d) {
      std::this_thread::sleep_for(d);
      return true;
    };
  }
  if (!options.process_alive) options.process_alive = process_table_alive();

  std::string last_payload;  // empty: equals no payload, so the first cycle always sends
  MonoTime last_send = store->now() - std::chrono::seconds(60);
  while (options.sleep(kEmitInterval)) {
    std::string payload;
    {
      std::lock_guard lock(store->mutex);
      prune_stale_activities(store->activities, options.process_alive, store->now());
      payload = activity_payload(store->activities);
    }
    if (payload == last_payload && store->now() - last_send <= kRepeatAfter) continue;
    // Without the window the event is dropped, yet it counts as sent.
    kelmo::platform::ipc::emit_page_event(app, kRpcEvent, payload);
    last_payload = std::move(payload);
    last_send = store->now();
  }
}

}  // namespace kelmo_lib::rpc
