/*
 * Works out which Steam game a process path belongs to. The path is cut into a library and a game
 * folder, and the library's manifests are listed into the cache when they are missing there or too
 * old. The folder, in lower case, is then the key into that listing. The cache belongs to the
 * caller and no lock is taken here, so calls that share one must not overlap.
 */
#include "games/steam.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>

#include "games/text.hpp"
#include "platform/process/text.hpp"

namespace kelmo_lib::games {
namespace {

namespace process = kelmo::platform::process;

constexpr std::string_view kCommon = "/steamapps/common/";
constexpr std::size_t kSteamapps = std::string_view("/steamapps").size();

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// An unsigned 32-bit decimal with an optional leading "+", nothing else.
std::optional<std::uint32_t> parse_appid(std::string_view text) {
  // std::from_chars accepts no plus sign, so it is removed first; a lone "+" then fails the empty
  // check.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // All digits can still be too large: 4294967296 is reported as out of range and gives nothing.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// A regular file of at most `limit` bytes, read whole. Opened without blocking and checked before
// any read, so a FIFO or device under a manifest's name cannot stall the scan.
std::optional<std::string> read_small_regular_file(int dir_fd, const char* name,
                                                   std::size_t limit) {
  int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uintmax_t>(st.st_size) > limit) {
    return std::nullopt;
  }
  // One byte more than the limit allows tells a file that grew since fstat.
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    // A 100-byte file gets a 101-byte buffer, so the read that finds the end still has room. A
    // full buffer means the file grew: it doubles, up to limit + 1. Filling that last byte proves
    // the file too large, and the check before the resize ensures each resize really adds space.
    if (used == text.size()) {
      if (used > limit) return std::nullopt;
      text.resize(std::min(text.size() * 2, limit + 1));
    }
    ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > limit) return std::nullopt;
  text.resize(used);
  return text;
}

// Expects a folder name already in lower case, since both comparisons are exact.
bool is_tool_folder(std::string_view folder) {
  if (folder.size() >= 6 && folder.starts_with("proton")) return true;
  return std::find(STEAM_TOOL_FOLDERS.begin(), STEAM_TOOL_FOLDERS.end(), folder) !=
         STEAM_TOOL_FOLDERS.end();
}

// Age counts from the last listing, not the last use, because a cache hit leaves `read_at` alone.
void evict_oldest(std::unordered_map<std::string, SteamLibrary>& libraries) {
  auto oldest = std::min_element(
      libraries.begin(), libraries.end(),
      [](const auto& a, const auto& b) { return a.second.read_at < b.second.read_at; });
  if (oldest != libraries.end()) libraries.erase(oldest);
}

}  // namespace

// Works line by line and ignores nesting. The first installdir and name win, while an appid that
// does not parse leaves room for a later one.
std::optional<AppManifest> parse_app_manifest(std::string_view text) {
  std::optional<std::string> installdir, name;
  std::optional<std::uint32_t> appid;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The pieces between double quotes: the key is the second, the value the fourth.
    std::string_view pieces[4];
    std::size_t count = 0;
    std::size_t start = 0;
    // For a line holding "appid" "730" the pieces are the text before the first quote, appid, the
    // gap, and 730. Backslash escapes are not decoded, so a value ends at the next quote.
    for (std::size_t quote;
         count < 4 && (quote = line.find('"', start)) != std::string_view::npos;) {
      pieces[count++] = line.substr(start, quote - start);
      start = quote + 1;
    }
    if (count < 4) continue;  // fewer than five pieces
    const std::string key = ascii_lower(pieces[1]);
    const std::string_view value = pieces[3];
    if (key == "installdir") {
      if (!installdir) installdir = ascii_lower(value);
    } else if (key == "name") {
      if (!name) name = std::string(value);
    } else if (key == "appid") {
      if (!appid) appid = parse_appid(value);
    }
  }
  if (!installdir || !name || !appid) return std::nullopt;
  return AppManifest{std::move(*installdir), std::move(*name), *appid};
}

std::unordered_map<std::string, SteamApp> read_steam_library(const std::string& library,
                                                             std::uint64_t& reads) {
  std::unordered_map<std::string, SteamApp> apps;
  ++reads;
  std::unique_ptr<DIR, DirCloser> dir(::opendir(library.c_str()));
  // The caller caches this empty result like any other, so a folder that cannot be opened is not
  // tried again on every scan.
  if (!dir) return apps;
  std::size_t budget = kSteamLibraryReadLimit;
  while (dirent* entry = ::readdir(dir.get())) {
    const std::string name = process::lossy_utf8(entry->d_name);
    if (!name.starts_with("appmanifest_") || !name.ends_with(".acf")) continue;
    if (budget == 0) break;
    ++reads;
    // Opened by the raw directory name, as the lossy copy may differ from it. Capping at the
    // remaining budget keeps the subtraction below from wrapping; a manifest too big for what is
    // left is skipped, and a smaller one after it may still fit.
    auto text = read_small_regular_file(::dirfd(dir.get()), entry->d_name,
                                        std::min(kSteamManifestLimit, budget));
    if (!text) continue;
    budget -= text->size();
    if (!process::is_valid_utf8(*text)) continue;
    if (auto manifest = parse_app_manifest(*text)) {
      // When two manifests name the same folder, the one listed later replaces the earlier.
      apps.insert_or_assign(std::move(manifest->installdir),
                            SteamApp{std::move(manifest->name), manifest->appid});
    }
  }
  return apps;
}

std::optional<SteamMatch> steam_lookup(SteamCache& cache, std::string_view path) {
  const std::size_t at = find_ascii_nocase(path, kCommon);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t begin = at + kCommon.size();
  // A path that ends with the folder has no further slash; npos is then cut down to the path's
  // length.
  const std::size_t end = std::min(path.find('/', begin), path.size());
  if (end == begin) return std::nullopt;
  const std::string_view folder = path.substr(begin, end - begin);
  const std::string folder_lower = ascii_lower(folder);
  // Decided before the cache is touched, so tool processes cause no directory reads.
  if (is_tool_folder(folder_lower)) return std::nullopt;

  // For /home/u/steamapps/common/Foo/foo the match is at 7, so the library is the first 17
  // characters, /home/u/steamapps, and the folder is Foo.
  const std::string library(path.substr(0, at + kSteamapps));
  auto it = cache.libraries.find(library);
  if (it == cache.libraries.end() || cache.clock() - it->second.read_at >= kSteamLibraryTtl) {
    auto apps = read_steam_library(library, cache.reads);
    SteamLibrary fresh{cache.clock(), std::move(apps)};
    if (it != cache.libraries.end()) {
      it->second = std::move(fresh);
    } else {
      // Only a new key needs room; a stale library is refreshed in place. Evicting before the
      // insert keeps the map within its limit.
      if (cache.libraries.size() >= kSteamCacheLimit) evict_oldest(cache.libraries);
      it = cache.libraries.emplace(library, std::move(fresh)).first;
    }
  }
  if (auto app = it->second.apps.find(folder_lower); app != it->second.apps.end()) {
    return SteamMatch{app->second.name, app->second.appid};
  }
  // No manifest named this folder, so it is reported in the path's own spelling, without an app
  // id.
  return SteamMatch{std::string(folder), std::nullopt};
}

}  // namespace kelmo_lib::games
