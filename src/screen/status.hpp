#pragma once
// The status event through which the page learns that a share went live or ended.

#include <string>
#include <string_view>

#include "platform/app/app_handle.hpp"

namespace kelmo_lib::screen {

inline constexpr std::string_view kScreenEvent = "kelmo-desktop-screen";

// {"live":…,"reason":"…"}, compact, keys in that order.
std::string screen_status_detail(bool live, std::string_view reason);

// Dispatches the event in "main"; without that window it is dropped. Any thread; never fails.
void emit_screen_status(const kelmo::platform::app::AppHandle& app, bool live,
                        std::string_view reason);

}  // namespace kelmo_lib::screen
