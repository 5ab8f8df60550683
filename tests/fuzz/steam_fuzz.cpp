// libFuzzer target for Steam libraries: the input, cut at each "\x1e", becomes the app manifests of
// a library folder on disk, which is then read as a game scan reads it. Every app the library
// lists must come from one of the manifests, and a game path in its install folder must be named
// after it.

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "games/steam.hpp"
#include "games/text.hpp"
#include "platform/process/text.hpp"

namespace {

namespace games = kelmo_lib::games;
using kelmo_fuzz::check;

constexpr std::size_t kMaxManifests = 8;

bool is_tool_folder(const std::string& folder) {
  return folder.starts_with("proton") ||
         std::find(games::STEAM_TOOL_FOLDERS.begin(), games::STEAM_TOOL_FOLDERS.end(), folder) !=
             games::STEAM_TOOL_FOLDERS.end();
}

std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

void check_manifest(const games::AppManifest& m) {
  check(games::ascii_lower(m.installdir) == m.installdir, "install folder is lower-case");
  check(m.name.find_first_of("\"\n") == std::string::npos, "name lies within its quotes");
  check(m.installdir.find_first_of("\"\n") == std::string::npos, "folder lies within its quotes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kelmo_fuzz::Scratch scratch;
  // What the folder holds from the previous run: only the manifests that differ are written (or
  // removed), far cheaper than a fresh folder per run.
  static std::vector<std::optional<std::string>> on_disk(kMaxManifests);
  const auto pieces = kelmo_fuzz::split(kelmo_fuzz::as_text(data, size), '\x1e', kMaxManifests);
  for (std::size_t i = 0; i < kMaxManifests; ++i) {
    const std::string name = "steamapps/appmanifest_" + std::to_string(228980 + i) + ".acf";
    if (i < pieces.size()) {
      if (on_disk[i] != pieces[i]) scratch.write(name, pieces[i]);
      on_disk[i] = std::string(pieces[i]);
      if (auto m = games::parse_app_manifest(pieces[i])) check_manifest(*m);
    } else if (on_disk[i]) {
      ::unlink((scratch.path() / name).c_str());
      on_disk[i].reset();
    }
  }
  const std::string library = (scratch.path() / "steamapps").string();

  std::uint64_t reads = 0;
  const auto apps = games::read_steam_library(library, reads);
  check(reads >= 1 && apps.size() <= pieces.size(), "one app per manifest at most");

  // One cache for every lookup, as a scan keeps it: the library is read once more, not per game.
  games::SteamCache cache;
  for (const auto& [folder, app] : apps) {
    const games::AppManifest listed{folder, app.name, app.appid};
    const auto from_piece = std::any_of(pieces.begin(), pieces.end(), [&](std::string_view piece) {
      const auto m = games::parse_app_manifest(piece);
      return kelmo::platform::process::is_valid_utf8(piece) && m && *m == listed;
    });
    check(from_piece, "every app comes from a manifest");
    if (folder.empty() || folder.find('/') != std::string::npos || is_tool_folder(folder)) continue;

    const auto match =
        games::steam_lookup(cache, library + "/common/" + ascii_upper(folder) + "/bin/game");
    check(match && *match == (games::SteamMatch{app.name, app.appid}),
          "a game in an install folder is named by its manifest");
  }

  const auto unknown = games::steam_lookup(cache, library + "/common/Unlisted Game/game.x86_64");
  check(unknown.has_value() && (!unknown->appid || apps.contains("unlisted game")),
        "a folder without a manifest is named after itself");
  return 0;
}
