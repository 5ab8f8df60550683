#pragma once
// One scan: which game and which application the user is running now.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "games/detection.hpp"
#include "games/process_list.hpp"
#include "games/shared.hpp"
#include "games/steam.hpp"
#include "platform/process/process_table.hpp"

namespace kelmo_lib::games {

// Auxiliary processes that are never reported nor looked up further (whole normalised names).
inline constexpr std::array<std::string_view, 35> EXCLUDED_PROCESS_NAMES = {
    "unitycrashhandler64",
    "unitycrashhandler32",
    "crashreportclient",
    "crashpad_handler",
    "easyanticheat",
    "easyanticheat_eos",
    "easyanticheat_eos_setup",
    "easyanticheat_setup",
    "beservice",
    "beservice_x64",
    "vc_redist.x64",
    "vc_redist.x86",
    "dxsetup",
    "dxwebsetup",
    "ue4prereqsetup_x64",
    "ueprereqsetup_x64",
    "steamerrorreporter",
    "steamerrorreporter64",
    "unrealcefsubprocess",
    "cefsharp.browsersubprocess",
    "epicwebhelper",
    "wine64-preloader",
    "wine-preloader",
    "wineserver",
    "winedevice",
    "services",
    "explorer",
    "conhost",
    "rundll32",
    "plugplay",
    "svchost",
    "rpcss",
    "tabtip",
    "start",
    "steam",
};

struct BuiltinGame {
  std::string_view process;  // whole normalised process name
  std::string_view name;     // the name reported
};

// Used only while the page has not set a known-games list.
inline constexpr std::array<BuiltinGame, 10> BUILTIN_GAMES = {{
    {"robloxplayerbeta", "Roblox"},
    {"minecraft.windows", "Minecraft"},
    {"valorant-win64-shipping", "VALORANT"},
    {"league of legends", "League of Legends"},
    {"fortniteclient-win64-shipping", "Fortnite"},
    {"cs2", "Counter-Strike 2"},
    {"gta5", "Grand Theft Auto V"},
    {"r5apex", "Apex Legends"},
    {"overwatch", "Overwatch 2"},
    {"genshinimpact", "Genshin Impact"},
}};

// Whether a known-games entry claims a process: by exact executable name or by name prefix, and,
// when the entry lists path fragments, by one of them lying in one of the process's paths.
bool entry_matches(const Entry& entry, const ProcessInfo& process);

// The known-games list prepared for matching many processes: candidates found by name through
// hash maps instead of trying every entry, with the same answer as trying them in list order.
class KnownGamesIndex {
 public:
  explicit KnownGamesIndex(std::shared_ptr<const std::vector<Entry>> list);
  // The first entry in list order that matches, or null.
  const Entry* match(const ProcessInfo& process) const;
  const std::shared_ptr<const std::vector<Entry>>& list() const { return list_; }

 private:
  std::shared_ptr<const std::vector<Entry>> list_;
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> by_exe_;
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> by_prefix_;
  std::vector<std::size_t> prefix_lengths_;            // ascending, distinct
  std::vector<std::vector<std::string>> entry_paths_;  // lower-case, forward slashes
};

// Where and how game detection runs; tests replace any of it.
struct DetectionEnv {
  std::filesystem::path proc_root = "/proc";
  kelmo::platform::process::Pid own_pid = kelmo::platform::process::own_pid();
  SteamCache::Clock clock = [] { return std::chrono::steady_clock::now(); };
  // Waits between scans. The loop goes on while it answers true; the real one always does.
  std::function<bool(std::chrono::seconds)> sleep = [](std::chrono::seconds d) {
    std::this_thread::sleep_for(d);
    return true;
  };
};

// The state the detection thread keeps from scan to scan.
struct GameScanner {
  kelmo::platform::process::ProcessTable processes;
  kelmo::platform::process::Pid own_pid = 0;
  SteamCache steam_cache;
  std::optional<DetectedGame> last_game;
  std::optional<DetectedGame> last_app;
  // Rebuilt when the page hands over a new list.
  std::optional<KnownGamesIndex> known_index;
};

GameScanner new_game_scanner(const DetectionEnv& env = {});

struct ScanResult {
  std::optional<DetectedGame> game;
  std::optional<DetectedGame> app;
  bool operator==(const ScanResult&) const = default;
};

// One scan over the current processes. Reads the known-games list once, without holding its lock
// while matching. Never fails.
ScanResult scan_games(GameScanner& scanner, const Shared& shared);

}  // namespace kelmo_lib::games
