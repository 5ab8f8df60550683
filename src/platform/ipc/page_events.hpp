#pragma once
// Page events: a DOM CustomEvent dispatched on window of the page in "main".

#include <string>
#include <string_view>

#include "platform/app/app_handle.hpp"

namespace kelmo::platform::ipc {

inline constexpr std::string_view kMainWindow = "main";

// "window.dispatchEvent(new CustomEvent('<name>', { detail: <detail_json> }))"; the detail is a
// JSON text and goes in unquoted, as a JavaScript expression.
std::string page_event_script(std::string_view name, std::string_view detail_json);

// Evaluates the event script in "main". Without that window the event is dropped: no error, no
// queueing. Any thread; nothing waits for the page.
void emit_page_event(const kelmo::platform::app::AppHandle& app, std::string_view name,
                     std::string_view detail_json);

}  // namespace kelmo::platform::ipc
