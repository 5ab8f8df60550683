#include "screen/status.hpp"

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
  // Interim until the page-event emitter moves to the platform layer.
  if (auto window = app.get_webview_window("main")) {
    window->eval("window.dispatchEvent(new CustomEvent('" + std::string(kScreenEvent) +
                 "', { detail: " + screen_status_detail(live, reason) + " }))");
  }
}

}  // namespace kelmo_lib::screen
