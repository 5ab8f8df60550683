#pragma once
// The page bridge: every page command passes the command authority, then the command registry.

#include <memory>
#include <string_view>

#include "platform/app/app_handle.hpp"
#include "platform/webview/webview.hpp"

namespace kelmo_lib {

struct Context;
class CallerOrigin;

// The calling page's origin for the command authority, from the engine's Origin header and the
// document URL that the page-side script reports (which can only narrow what the header admits).
CallerOrigin caller_origin(std::string_view origin_header, std::string_view document_url);

// Main thread: one page call as the transport delivers it.
void handle_page_call(const kelmo::platform::app::AppHandle& app, const Context& context,
                      kelmo::platform::webview::IpcCall call,
                      std::shared_ptr<kelmo::platform::webview::IpcResponder> responder);

}  // namespace kelmo_lib
