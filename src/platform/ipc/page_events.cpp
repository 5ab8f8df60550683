#include "platform/ipc/page_events.hpp"

namespace kelmo::platform::ipc {

std::string page_event_script(std::string_view name, std::string_view detail_json) {
  std::string script;
  script.reserve(64 + name.size() + detail_json.size());
  script.append("window.dispatchEvent(new CustomEvent('");
  script.append(name);
  script.append("', { detail: ");
  script.append(detail_json);
  script.append(" }))");
  return script;
}

void emit_page_event(const kelmo::platform::app::AppHandle& app, std::string_view name,
                     std::string_view detail_json) {
  if (auto window = app.get_webview_window(kMainWindow)) {
    window->eval(page_event_script(name, detail_json));
  }
}

}  // namespace kelmo::platform::ipc
