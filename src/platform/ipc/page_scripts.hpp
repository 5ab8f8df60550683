#pragma once
// Scripts the framework puts into every frame at document start.

#include <string>
#include <string_view>

namespace kelmo::platform::ipc {

// window.__KELMO_IPC__.invoke(command, args): a promise that resolves with the command's JSON
// answer or rejects with its error text. The native side learns the caller's origin from the
// engine, so the page cannot claim another.
std::string invoke_script();

// Link clicks that would open a new window (target "_blank", or ctrl / shift held) on http, https,
// mailto and tel links go to the opener's open-URL command instead.
std::string link_click_script();

// The opener's page command, as the link-click script invokes it (argument `url`).
inline constexpr std::string_view kOpenUrlCommand = "plugin:opener|open_url";

}  // namespace kelmo::platform::ipc
