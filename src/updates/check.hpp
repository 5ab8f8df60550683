#pragma once
// Update checks: one operation, check_and_download, run by the background loop, the tray and the
// update_check command; progress goes to the page as kelmo-desktop-update-check and to the tray's
// tooltip (our tray library shows it as the indicator's title).

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app/app_handle.hpp"
#include "platform/result.hpp"
#include "platform/runtime/runtime.hpp"

namespace kelmo_lib::updates {

// True while one check, past the pending shortcut, runs; taken by atomic exchange so that exactly
// one of overlapping checks goes on.
extern std::atomic<bool> UPDATE_IN_PROGRESS;

inline constexpr std::string_view kAlreadyChecking = "Already checking for updates.";
inline constexpr std::string_view kTooltipChecking = "Kelmo — checking for updates…";
inline constexpr std::string_view kTooltipUpToDate = "Kelmo — up to date";
inline constexpr std::string_view kTooltipIdle = "Kelmo";

inline constexpr std::chrono::seconds kFirstCheckDelay{8};
inline constexpr std::chrono::seconds kCheckInterval{14'400};

// The version of the update that is pending (downloaded now or before), none when the manifest
// offers nothing newer, or the check's error text.
using CheckResult = kelmo::Expected<std::optional<std::string>>;

// From a task of `runtime`: returns a pending update's version at once; otherwise, unless another
// check runs, asks the manifest, downloads and verifies a newer package on the blocking pool,
// stores it in Pending and announces it.
kelmo::platform::runtime::Task<CheckResult> check_and_download(
    kelmo::platform::runtime::Runtime& runtime, kelmo::platform::app::AppHandle app);

// Any thread: kelmo-desktop-update-check with {"state", "version"} (version null when absent).
void emit_update_check(const kelmo::platform::app::AppHandle& app, std::string_view state,
                       const std::optional<std::string>& version);

// How the background loop waits; the runtime's timer outside tests.
using Sleep = std::function<kelmo::platform::runtime::Task<void>(std::chrono::seconds)>;

// The background task: a first check after kFirstCheckDelay, then one kCheckInterval after the end
// of each; failures go to standard error. Never ends.
kelmo::platform::runtime::Task<void> background_update_loop(
    kelmo::platform::runtime::Runtime& runtime, kelmo::platform::app::AppHandle app, Sleep sleep);

// Any thread: when running from an AppImage, starts background_update_loop on `runtime` (never
// awaited or cancelled); otherwise nothing.
void start_update_checks(kelmo::platform::runtime::Runtime& runtime,
                         kelmo::platform::app::AppHandle app);

// The task that the tray's "update" item starts while nothing is pending: a check that reports
// to the page, the tooltip and, on failure, standard error.
kelmo::platform::runtime::Task<void> tray_update_check(kelmo::platform::runtime::Runtime& runtime,
                                                       kelmo::platform::app::AppHandle app);

}  // namespace kelmo_lib::updates
