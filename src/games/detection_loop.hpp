#pragma once
// The game-detection thread: a scan at once and then every 10 seconds, each reported to the page.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "games/detection.hpp"
#include "games/scan.hpp"
#include "platform/app/app_handle.hpp"

namespace kelmo_lib::games {

inline constexpr std::string_view kGameEvent = "kelmo-desktop-game";
inline constexpr std::chrono::seconds kScanPeriod{10};

// Compact JSON, keys in the order id, name, kind, steam, iconKey; absent ones left out.
std::string game_object_json(const DetectedGame& game);

// {"game":...,"app":...}, each a game object or null.
std::string game_event_detail(const ScanResult& picks);

// Scans, reports to the window "main" when it exists, sleeps `kScanPeriod` through `env.sleep`,
// and goes on for as long as that answers true (for ever, with the real one). A scan that fails
// sends nothing and is written as one "[kelmo] game detection: " line, not again while the same
// failure repeats scan after scan.
void game_emit_loop(kelmo::platform::app::AppHandle app, DetectionEnv env = {});

// Starts `game_emit_loop` on a detached thread of its own and returns at once. Any thread.
void start_game_detection(kelmo::platform::app::AppHandle app, DetectionEnv env = {});

}  // namespace kelmo_lib::games
