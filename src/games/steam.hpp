#pragma once
// Steam games recognised by the library folder they run from, named from the library's app
// manifests (read at most once per library every 300 seconds).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kelmo_lib::games {

// Folders under a library's "common" folder that hold Steam's own tools, never games (besides
// these, every folder whose name begins with "proton").
inline constexpr std::array<std::string_view, 8> STEAM_TOOL_FOLDERS = {
    "steamworks shared",         "steamvr",
    "steam controller configs",  "wallpaper_engine",
    "lossless scaling",          "steamlinuxruntime",
    "steamlinuxruntime_soldier", "steamlinuxruntime_sniper",
};

inline constexpr std::chrono::seconds kSteamLibraryTtl{300};

// Any local program can plant files in a folder that some process's path names as a library, so
// reading has fixed bounds. Real manifests are a few KiB; a larger file is skipped as unreadable.
inline constexpr std::size_t kSteamManifestLimit = std::size_t{1} << 20;
// Manifest bytes read per library listing; the manifests beyond it are skipped. Some thousands
// of installed games fit.
inline constexpr std::size_t kSteamLibraryReadLimit = std::size_t{16} << 20;
// Libraries cached at once; the one read longest ago makes room for a new one. Real machines
// have a handful, but process paths can name any number.
inline constexpr std::size_t kSteamCacheLimit = 16;

struct SteamApp {
  std::string name;
  std::uint32_t appid = 0;
  bool operator==(const SteamApp&) const = default;
};

struct SteamLibrary {
  std::chrono::steady_clock::time_point read_at;
  // Install folder, lower-case ASCII, to the app installed there.
  std::unordered_map<std::string, SteamApp> apps;
};

struct SteamCache {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  Clock clock = [] { return std::chrono::steady_clock::now(); };
  // Keyed by the library path as the process path spells it, up to and including "/steamapps".
  // At most `kSteamCacheLimit` entries.
  std::unordered_map<std::string, SteamLibrary> libraries;
  // Directories listed and manifests opened so far, for measurements.
  std::uint64_t reads = 0;
};

struct SteamMatch {
  std::string name;
  std::optional<std::uint32_t> appid;
  bool operator==(const SteamMatch&) const = default;
};

struct AppManifest {
  std::string installdir;  // lower-case ASCII
  std::string name;
  std::uint32_t appid = 0;
  bool operator==(const AppManifest&) const = default;
};

// The install folder, name and app id of one manifest text; nothing unless it gives all three.
std::optional<AppManifest> parse_app_manifest(std::string_view text);

// The apps of the library at `library` (its "steamapps" folder); empty when it cannot be listed.
// Manifests that are not regular files, larger than `kSteamManifestLimit`, beyond
// `kSteamLibraryReadLimit` or unreadable are skipped.
std::unordered_map<std::string, SteamApp> read_steam_library(const std::string& library,
                                                             std::uint64_t& reads);

// The game that one candidate path (slashes already forward) lies in, when it lies in a Steam
// library's game folder: the manifest's name and app id, or else the folder's own name.
std::optional<SteamMatch> steam_lookup(SteamCache& cache, std::string_view path);

}  // namespace kelmo_lib::games
