#pragma once
// The page bridge: every page command passes the command authority, then the command registry.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app/app_handle.hpp"
#include "platform/webview/webview.hpp"

namespace kelmo_lib {

struct Context;
class CallerOrigin;

// The calling page's origin for the command authority, from the engine's Origin header and the
// document URL that the page-side script reports (which can only narrow what the header admits).
CallerOrigin caller_origin(std::string_view origin_header, std::string_view document_url);

// The most a page command's arguments may take as JSON text. The longest real argument, a
// known-games list of the most entries kept, takes a few MiB even with long names and many
// executables; a longer body is refused before it is parsed.
inline constexpr std::size_t kMaxArgumentsBytes = 16u << 20;

// Main thread, before anything of the call's body is read: the answer that refuses it (the
// authority's or the registry's text, as a JSON string), or nothing when it may go on.
std::optional<std::string> admit_page_call(const Context& context,
                                           const kelmo::platform::webview::IpcCall& call);

// Main thread: one admitted page call with its body, as the transport delivers it.
void handle_page_call(const kelmo::platform::app::AppHandle& app, const Context& context,
                      kelmo::platform::webview::IpcCall call, std::string body,
                      std::shared_ptr<kelmo::platform::webview::IpcResponder> responder);

}  // namespace kelmo_lib
