#pragma once
// The shell's page commands: the registry of the commands that exist, the opener's command, and
// one page call as the bridge handles it (authority first, then the registry).

#include <functional>
#include <string>
#include <string_view>

#include "lib/authority.hpp"
#include "platform/app/app_handle.hpp"
#include "platform/ipc/command_registry.hpp"
#include "platform/result.hpp"
#include "platform/runtime/runtime.hpp"

namespace kelmo_lib {

// The registry of the page commands that exist: each subsystem's, in the order they register.
kelmo::platform::ipc::CommandRegistry make_command_registry(
    kelmo::platform::runtime::Runtime& runtime);

// Adds kOpenUrlCommand ("plugin:opener|open_url", argument `url`) as a task: an http, https,
// mailto or tel URL is handed, in its parsed form, to `open` and answered null (or with open's
// error text); any other URL is answered with "Not allowed to open URL {}".
void add_open_url_command(kelmo::platform::ipc::CommandRegistry& registry,
                          std::function<kelmo::Expected<void>(const std::string& url)> open);

// Whether a call may go on: the authority's check (refused: its text), then whether the registry
// has the command (not: not_found_text). Any thread. `window_label` and `origin` as below.
kelmo::Expected<void> check_invocation(const CommandAuthority& authority,
                                       const kelmo::platform::ipc::CommandRegistry& registry,
                                       std::string_view window_label, const CallerOrigin& origin,
                                       std::string_view command, std::string_view webview_label);

// One page call, as the bridge handles it: the authority's check (refused: its text), then the
// registry (not handled: not_found_text). Exactly one answer reaches the invocation's responder.
// Any thread. `window_label` and `origin` must come from the engine, never from the page.
void route_invocation(const CommandAuthority& authority,
                      const kelmo::platform::ipc::CommandRegistry& registry,
                      const kelmo::platform::app::AppHandle& app, std::string_view window_label,
                      const CallerOrigin& origin, kelmo::platform::ipc::Invocation invocation);

}  // namespace kelmo_lib
