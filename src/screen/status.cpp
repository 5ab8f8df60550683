/*
 * Turns a share's state into compact JSON and sends it to the page as an event; the text is built
 * separately from the sending, so its form can be checked without an app.
 */
#include "screen/status.hpp"

#include "platform/ipc/page_events.hpp"
#include "platform/json/value.hpp"

namespace kelmo_lib::screen {

namespace json = kelmo::platform::json;

std::string screen_status_detail(bool live, std::string_view reason) {
  json::Value detail = json::Value::object();
  detail["live"] = live;
  detail["reason"] = std::string(reason);
  return json::write_compact(detail);
}

void emit_screen_status(const kelmo::platform::app::AppHandle& app, bool live,
                        std::string_view reason) {
  kelmo::platform::ipc::emit_page_event(app, kScreenEvent, screen_status_detail(live, reason));
}

}  // namespace kelmo_lib::screen
