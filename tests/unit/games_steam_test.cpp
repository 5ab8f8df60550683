/*
 * Checks how text manifests under a Steam library turn a program's path into a game name and app
 * id, first on the parser alone and then through steam_lookup on real folders made in a temporary
 * directory. The fixture gives each test a fresh folder tree, an empty SteamCache and a clock that
 * stands still until the test moves now_, so expiry after 300 seconds is tested without waiting.
 * Tests write manifests first and look up paths afterwards, because a lookup fills the cache and
 * later files stay unseen until the entry is old enough. Two results must be kept apart: no match
 * at all, and a match named after its folder that has no app id.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "games/steam.hpp"

namespace kelmo_lib::games {
// Readable failure messages: found by argument-dependent lookup.
void PrintTo(const SteamMatch& m, std::ostream* os) {
  *os << '{' << m.name << ", " << (m.appid ? std::to_string(*m.appid) : "no appid") << '}';
}
}  // namespace kelmo_lib::games

namespace {

namespace fs = std::filesystem;
using kelmo_lib::games::AppManifest;
using kelmo_lib::games::parse_app_manifest;
using kelmo_lib::games::steam_lookup;
using kelmo_lib::games::STEAM_TOOL_FOLDERS;
using kelmo_lib::games::SteamCache;
using kelmo_lib::games::SteamMatch;
using std::chrono::seconds;
using std::chrono::steady_clock;

// Builds a manifest in the nested, tab-separated layout, with two keys between the wanted ones
// that the parser has to pass over. The arguments go in unescaped, so a quote in one of them would
// change the structure of the line.
std::string manifest(std::string_view appid, std::string_view name, std::string_view installdir) {
  std::string out = "\"AppState\"\n{\n";
  out += "\t\"appid\"\t\t\"" + std::string(appid) + "\"\n";
  out += "\t\"Universe\"\t\t\"1\"\n";
  out += "\t\"name\"\t\t\"" + std::string(name) + "\"\n";
  out += "\t\"StateFlags\"\t\t\"4\"\n";
  out += "\t\"installdir\"\t\t\"" + std::string(installdir) + "\"\n";
  out += "}\n";
  return out;
}

// An expected value of nullopt means that the parser must refuse the whole text, not return a
// partly filled manifest.
struct ManifestCase {
  const char* label;
  std::string text;
  std::optional<AppManifest> expected;
};

// The expected folder is in lower case while the name keeps its spelling: "Se7en" becomes "se7en",
// but "Seven" stays. The app id must fit 32 unsigned bits, so 4294967295 is accepted and
// 4294967296 refused. The first usable value of a key counts: "abc" followed by "9" gives 9,
// whereas "1" followed by "2" gives 1.
TEST(AppManifest, ReadsInstallFolderNameAndAppId) {
  const std::vector<ManifestCase> cases = {
      {"typical", manifest("220", "Half-Life 2", "Half-Life 2"),
       AppManifest{"half-life 2", "Half-Life 2", 220}},
      {"crlf", "\"appid\" \"7\"\r\n\"name\" \"Seven\"\r\n\"installdir\" \"Se7en\"\r\n",
       AppManifest{"se7en", "Seven", 7}},
      {"no final newline", "\"appid\" \"7\"\n\"name\" \"N\"\n\"installdir\" \"D\"",
       AppManifest{"d", "N", 7}},
      {"appid not a number", manifest("abc", "X", "X"), std::nullopt},
      {"appid with plus", manifest("+42", "X", "X"), AppManifest{"x", "X", 42}},
      {"appid negative", manifest("-1", "X", "X"), std::nullopt},
      {"appid too big", manifest("4294967296", "X", "X"), std::nullopt},
      {"appid largest", manifest("4294967295", "X", "X"), AppManifest{"x", "X", 4294967295u}},
      {"appid with space", manifest(" 5", "X", "X"), std::nullopt},
      {"later appid after a bad one",
       "\"appid\" \"abc\"\n\"appid\" \"9\"\n\"name\" \"N\"\n\"installdir\" \"D\"\n",
       AppManifest{"d", "N", 9}},
      {"first of each key wins",
       "\"appid\" \"1\"\n\"appid\" \"2\"\n\"name\" \"A\"\n\"name\" \"B\"\n"
       "\"installdir\" \"C\"\n\"installdir\" \"D\"\n",
       AppManifest{"c", "A", 1}},
      {"keys in any case", "\"AppID\" \"3\"\n\"NAME\" \"N\"\n\"InstallDir\" \"Dir\"\n",
       AppManifest{"dir", "N", 3}},
      {"value kept as written",
       "\"appid\" \"3\"\n\"name\" \" Spaced \\\"\"\n\"installdir\" \"D\"\n",
       AppManifest{"d", " Spaced \\", 3}},
      {"short line skipped", "\"appid\" \"3\n\"name\" \"N\"\n\"installdir\" \"D\"\n", std::nullopt},
      {"missing name", "\"appid\" \"3\"\n\"installdir\" \"D\"\n", std::nullopt},
      {"missing installdir", "\"appid\" \"3\"\n\"name\" \"N\"\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const ManifestCase& c : cases) EXPECT_EQ(parse_app_manifest(c.text), c.expected) << c.label;
}

class SteamLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's inside the string it is given, so the pattern must be a writable
    // string and holds the real folder name only after the call.
    std::string pattern = (fs::temp_directory_path() / "kelmo-steam-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    steam_ = root_ / "home/u/.steam/steam";
    fs::create_directories(steam_ / "steamapps/common");
    // The lambda reads now_ at every call, so adding to now_ in a test moves the cache's time at
    // once. It holds the fixture's address, which stays valid because cache_ is a member of the
    // same fixture.
    cache_.clock = [this] { return now_; };
  }
  void TearDown() override { fs::remove_all(root_); }

  // Binary mode keeps bytes and line ends as given. The stream is a temporary that is flushed and
  // closed at the end of the statement, so a lookup on the next line sees the complete file.
  static void write(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  // Joined as text rather than with the path operator, which would drop everything before "/x" as
  // an absolute path. This way game("") ends in a slash and game("/x") has two slashes in a row,
  // the two empty-folder cases.
  std::string game(std::string_view rest) const {
    return (steam_ / "steamapps/common").string() + "/" + std::string(rest);
  }

  fs::path root_, steam_;
  steady_clock::time_point now_ = steady_clock::time_point() + std::chrono::hours(1);
  SteamCache cache_;
};

// Puts two good manifests among entries that must not be used: a wrong suffix, a wrong prefix, a
// name that is not UTF-8, a folder and a FIFO. One library is then asked for many paths, so a
// single bad entry that broke the scan would fail the good cases too.
TEST_F(SteamLibraryTest, NamesGamesFromTheirLibraryFolder) {
  write(steam_ / "steamapps/appmanifest_220.acf", manifest("220", "Half-Life 2", "Half-Life 2"));
  write(steam_ / "steamapps/appmanifest_400.acf", manifest("400", "Portal", "PORTAL"));
  write(steam_ / "steamapps/appmanifest_1.ACF", manifest("1", "Upper Suffix", "Upper"));
  write(steam_ / "steamapps/appmanifest_2.acf.bak", manifest("2", "Backup", "Backup"));
  write(steam_ / "steamapps/xappmanifest_3.acf", manifest("3", "Prefixed", "Prefixed"));
  // The byte 0xff cannot occur in UTF-8. The manifest is otherwise complete, so the folder name
  // "Latin" coming back shows that it was skipped for its encoding.
  write(steam_ / "steamapps/appmanifest_4.acf",
        "\"appid\" \"4\"\n\"name\" \"Bad \xff\"\n\"installdir\" \"Latin\"\n");
  fs::create_directories(steam_ / "steamapps/appmanifest_5.acf");
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test
  // here.
  ASSERT_EQ(::mkfifo((steam_ / "steamapps/appmanifest_6.acf").c_str(), 0600), 0);
  // A second library spelt in another case. The path below says "Common/GAME" while the folder on
  // disk is "SteamApps" and the manifest says "Game", so the folder names have to match without
  // regard to case.
  const fs::path odd = root_ / "lib2/SteamApps";
  write(odd / "appmanifest_9.acf", manifest("9", "Nine", "Game"));

  // nullopt means that the path is not a game; a SteamMatch whose app id is nullopt is a game
  // known by its folder name alone.
  struct Case {
    const char* label;
    std::string path;
    std::optional<SteamMatch> expected;
  };
  const std::vector<Case> cases = {
      {"manifest", game("Half-Life 2/hl2_linux"), SteamMatch{"Half-Life 2", 220}},
      {"folder case ignored", game("portal/portal_linux"), SteamMatch{"Portal", 400}},
      {"no manifest: folder as spelt", game("Unknown Game/bin/x"),
       SteamMatch{"Unknown Game", std::nullopt}},
      {"folder is the last part", game("Unknown Game"), SteamMatch{"Unknown Game", std::nullopt}},
      {"upper-case .ACF not read", game("Upper/u"), SteamMatch{"Upper", std::nullopt}},
      {"other names not read", game("Backup/b"), SteamMatch{"Backup", std::nullopt}},
      {"non-UTF-8 manifest skipped", game("Latin/l"), SteamMatch{"Latin", std::nullopt}},
      {"mixed-case steamapps", (root_ / "lib2/SteamApps/Common/GAME/x").string(),
       SteamMatch{"Nine", 9}},
      {"proton", game("Proton 9.0/files/bin/wine64"), std::nullopt},
      {"proton exactly", game("Proton/x"), std::nullopt},
      {"short proto is a game", game("proto/x"), SteamMatch{"proto", std::nullopt}},
      {"runtime", game("SteamLinuxRuntime_sniper/pressure-vessel/bin/pv-adverb"), std::nullopt},
      {"empty folder", game(""), std::nullopt},
      {"empty folder before slash", game("/x"), std::nullopt},
      {"not in a library", "/usr/bin/steamapps/x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(steam_lookup(cache_, c.path), c.expected) << c.label;
  // The first letter is raised to upper case so that each listed tool folder is also shown to be
  // recognised without regard to case.
  for (std::string_view tool : STEAM_TOOL_FOLDERS) {
    std::string spelt(tool);
    spelt[0] = static_cast<char>(std::toupper(spelt[0]));
    EXPECT_EQ(steam_lookup(cache_, game(spelt + "/tool")), std::nullopt) << tool;
  }
  // The many lookups above leave one entry per library, keyed by its steamapps folder as spelt in
  // the path. The path under /usr/bin leaves none, since it has no common folder below steamapps.
  std::vector<std::string> keys;
  for (const auto& [library, entry] : cache_.libraries) keys.push_back(library);
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre((steam_ / "steamapps").string(), odd.string()));
}

TEST_F(SteamLibraryTest, ReadsALibraryAtMostOnceEvery300Seconds) {
  write(steam_ / "steamapps/appmanifest_220.acf", manifest("220", "Half-Life 2", "Half-Life 2"));
  EXPECT_EQ(steam_lookup(cache_, game("Half-Life 2/hl2")), (SteamMatch{"Half-Life 2", 220}));
  const auto after_first = cache_.reads;
  EXPECT_EQ(after_first, 2u);  // the listing and one manifest

  write(steam_ / "steamapps/appmanifest_70.acf", manifest("70", "Half-Life", "Half-Life"));
  // One millisecond short of the limit: the new manifest is not seen yet, so its game goes by the
  // folder name, and the read counter does not move.
  now_ += std::chrono::milliseconds(299'999);
  EXPECT_EQ(steam_lookup(cache_, game("Half-Life/hl")), (SteamMatch{"Half-Life", std::nullopt}));
  EXPECT_EQ(steam_lookup(cache_, game("Half-Life 2/hl2")), (SteamMatch{"Half-Life 2", 220}));
  EXPECT_EQ(cache_.reads, after_first);

  now_ += std::chrono::milliseconds(1);  // 300 seconds since the read
  EXPECT_EQ(steam_lookup(cache_, game("Half-Life/hl")), (SteamMatch{"Half-Life", 70}));
  // The second read costs the listing and two manifests, 2 + 3 = 5 reads in all, and replaces the
  // old entry instead of adding one.
  EXPECT_EQ(cache_.reads, after_first + 3);
  EXPECT_EQ(cache_.libraries.size(), 1u);
}

// A failed read is remembered like a good one. The first lookup counts one read, the attempted
// listing; the library that appears afterwards stays unseen at 299 seconds and is found at 300.
TEST_F(SteamLibraryTest, AnUnreadableLibraryIsTriedAgainOnlyAfter300Seconds) {
  const fs::path missing = root_ / "mnt/games/steamapps";
  const std::string path = (missing / "common/Game/game.x86_64").string();
  EXPECT_EQ(steam_lookup(cache_, path), (SteamMatch{"Game", std::nullopt}));
  write(missing / "appmanifest_5.acf", manifest("5", "The Game", "game"));
  now_ += seconds(299);
  EXPECT_EQ(steam_lookup(cache_, path), (SteamMatch{"Game", std::nullopt}));
  EXPECT_EQ(cache_.reads, 1u);
  now_ += seconds(1);
  EXPECT_EQ(steam_lookup(cache_, path), (SteamMatch{"The Game", 5}));
}

// Files planted under a manifest's name, each in a library of its own beside a real manifest: a
// file over the limit or not regular is skipped as unreadable, without stalling the scan or
// exhausting memory, and the real manifest is still read.
TEST_F(SteamLibraryTest, SkipsPlantedFilesThatAreNoManifestsAndReadsTheRest) {
  using kelmo_lib::games::kSteamManifestLimit;
  // A valid manifest followed by a hole up to `size` bytes: named only when it is read.
  auto sized = [](std::uintmax_t size) {
    // The size is captured by value because the returned function runs after sized has returned.
    return [size](const fs::path& file) {
      write(file, manifest("7", "Planted", "planted"));
      fs::resize_file(file, size);
    };
  };
  // The capital letter tells the outcomes apart: "Planted" comes from the manifest, "planted" from
  // the folder in the path.
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> plant;
    SteamMatch expected;
  };
  const std::vector<Case> cases = {
      {"exactly at the limit", sized(kSteamManifestLimit), {"Planted", 7}},
      {"one byte over the limit", sized(kSteamManifestLimit + 1), {"planted", std::nullopt}},
      {"2 TiB sparse file", sized(std::uintmax_t{2} << 40), {"planted", std::nullopt}},
      {"directory", [](const fs::path& file) { fs::create_directories(file); },
       {"planted", std::nullopt}},
      {"FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       {"planted", std::nullopt}},
      {"link to /dev/zero", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); },
       {"planted", std::nullopt}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // A library per case, so that no case is answered from what the cache read for the one before.
    const fs::path apps = root_ / ("lib" + std::to_string(i)) / "steamapps";
    write(apps / "appmanifest_220.acf", manifest("220", "Half-Life 2", "Half-Life 2"));
    c.plant(apps / "appmanifest_7.acf");
    EXPECT_EQ(steam_lookup(cache_, (apps / "common/planted/x").string()), c.expected) << c.label;
    EXPECT_EQ(steam_lookup(cache_, (apps / "common/Half-Life 2/hl2").string()),
              (SteamMatch{"Half-Life 2", 220}))
        << c.label;
  }
}

TEST_F(SteamLibraryTest, ReadsAtMostTheLibraryBudgetOfManifestBytes) {
  using kelmo_lib::games::kSteamLibraryReadLimit;
  using kelmo_lib::games::kSteamManifestLimit;
  const fs::path apps = steam_ / "steamapps";
  // Twice the budget in manifests just under the per-file limit, each naming a game of its own.
  const std::size_t files = 2 * kSteamLibraryReadLimit / kSteamManifestLimit;
  for (std::size_t i = 0; i < files; ++i) {
    const std::string id = std::to_string(i + 1);
    const fs::path file = apps / ("appmanifest_" + id + ".acf");
    write(file, manifest(id, "Game " + id, "g" + id));
    fs::resize_file(file, kSteamManifestLimit);
  }
  std::size_t named = 0;
  for (std::size_t i = 0; i < files; ++i) {
    const std::string id = std::to_string(i + 1);
    // The result can be dereferenced without a check because a folder without a manifest still
    // gives a match, just one without an app id.
    if (steam_lookup(cache_, game("g" + id + "/x"))->appid) ++named;
  }
  EXPECT_EQ(named, kSteamLibraryReadLimit / kSteamManifestLimit);
}

TEST_F(SteamLibraryTest, KeepsABoundedNumberOfLibrariesDroppingTheOldestRead) {
  using kelmo_lib::games::kSteamCacheLimit;
  auto library = [&](std::size_t i) { return root_ / ("lib" + std::to_string(i)) / "steamapps"; };
  // The loop makes one library more than the limit, each read a second after the last, so the read
  // times differ and library 0 is clearly the oldest.
  for (std::size_t i = 0; i <= kSteamCacheLimit; ++i) {
    write(library(i) / "appmanifest_1.acf", manifest("1", "One", "one"));
    EXPECT_EQ(steam_lookup(cache_, (library(i) / "common/one/x").string()), (SteamMatch{"One", 1}));
    now_ += seconds(1);
  }
  EXPECT_EQ(cache_.libraries.size(), kSteamCacheLimit);
  EXPECT_FALSE(cache_.libraries.contains(library(0).string()));
  EXPECT_TRUE(cache_.libraries.contains(library(1).string()));

  // A library read again counts as read anew: library 1, now the oldest, is refreshed and stays.
  now_ += seconds(300);
  // By now every entry is over 300 seconds old, so this lookup reads library 1 again and makes it
  // the newest. The order of these two calls matters: if library 0 came first, library 1 would
  // still be the oldest and would be dropped in place of library 2.
  steam_lookup(cache_, (library(1) / "common/one/x").string());
  steam_lookup(cache_, (library(0) / "common/one/x").string());
  EXPECT_EQ(cache_.libraries.size(), kSteamCacheLimit);
  EXPECT_TRUE(cache_.libraries.contains(library(1).string()));
  EXPECT_FALSE(cache_.libraries.contains(library(2).string()));
}

}  // namespace
