/*
 * Runs scans one after another on a detached thread and turns each result into the JSON text of a
 * page event. One scanner lives as long as the loop, so the picks and caches of one scan are there
 * for the next. A scan that throws costs only its own report, and the loop sleeps and tries again.
 */
#include "games/detection_loop.hpp"

#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/fatal.hpp"
#include "platform/ipc/page_events.hpp"

namespace kelmo_lib::games {
namespace {

// The ordered JSON type keeps insertion order, so the order of these assignments is the key order
// the page receives.
nlohmann::ordered_json game_object(const DetectedGame& game) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (game.id) out["id"] = *game.id;
  out["name"] = game.name;
  out["kind"] = game.kind;
  if (game.steam) out["steam"] = *game.steam;
  if (game.icon_key) out["iconKey"] = *game.icon_key;
  return out;
}

nlohmann::ordered_json game_or_null(const std::optional<DetectedGame>& game) {
  return game ? game_object(*game) : nlohmann::ordered_json(nullptr);
}

std::string compact(const nlohmann::ordered_json& value) {
  // With the replace handler, bytes in a name that are not valid UTF-8 become U+FFFD; the default
  // handler would throw and lose the whole event.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string game_object_json(const DetectedGame& game) { return compact(game_object(game)); }

std::string game_event_detail(const ScanResult& picks) {
  nlohmann::ordered_json detail = nlohmann::ordered_json::object();
  detail["game"] = game_or_null(picks.game);
  detail["app"] = game_or_null(picks.app);
  return compact(detail);
}

void game_emit_loop(kelmo::platform::app::AppHandle app, DetectionEnv env) {
  GameScanner scanner = new_game_scanner(env);
  // The failure of the previous scan, so that one that repeats every period is written once.
  std::optional<std::string> last_failure;
  do {
    std::optional<std::string> failure;
    try {
      const ScanResult picks = scan_games(scanner, app.state<Shared>());
      // Without the window nothing is sent, but the scan still ran so the picks keep following.
      if (app.get_webview_window(kelmo::platform::ipc::kMainWindow))
        kelmo::platform::ipc::emit_page_event(app, kGameEvent, game_event_detail(picks));
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
    if (failure && failure != last_failure)
      std::fprintf(stderr, "[kelmo] game detection: %s\n", failure->c_str());
    // A good scan leaves this empty, so the sequence error, same error, success, same error writes
    // two lines, not one or three.
    last_failure = std::move(failure);
  } while (env.sleep(kScanPeriod));
}

void start_game_detection(kelmo::platform::app::AppHandle app, DetectionEnv env) {
  try {
    // The thread stores its own moved-in copies of both arguments, so nothing refers to the
    // caller's objects after the return.
    std::thread(game_emit_loop, std::move(app), std::move(env)).detach();
  } catch (const std::system_error&) {
    kelmo::platform::fatal("failed to spawn thread");
  }
}

}  // namespace kelmo_lib::games
