/*
 * Checks how a scan picks at most one game and one app from the running processes. The fixture
 * builds a temporary Steam library and a fake process tree; a test then adds processes, optionally
 * sets a list of known entries in Shared, and calls scan_games with a scanner. The scanner keeps
 * its last picks, which influence the next scan, so table cases build a new one while the sequence
 * tests hold on to theirs. The final test compares the index of known games with a plain search in
 * list order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <random>
#include <set>

#include "games/scan.hpp"
#include "support/proc_tree.hpp"

namespace {

namespace fs = std::filesystem;
using kelmo::platform::process::Pid;
using kelmo::testing::cmdline_of;
using kelmo::testing::FakeProcess;
using kelmo::testing::FakeProcTree;
using namespace kelmo_lib::games;

constexpr Pid kOwnPid = 2;

// Takes the name first because most expectations need nothing else; the struct itself starts with
// the id.
DetectedGame game(std::string name, std::optional<std::string> id = std::nullopt,
                  std::optional<std::uint32_t> steam = std::nullopt, std::string kind = "game") {
  return {std::move(id), std::move(name), std::move(kind), steam, std::nullopt};
}

// Leaves the three optional members unset. Tests that need a prefix, path or steam value assign it
// by name afterwards.
Entry entry(std::string id, std::string name, std::vector<std::string> exe,
            std::string kind = "game") {
  return {std::move(id), std::move(name), std::move(kind), std::move(exe),
          std::nullopt,  std::nullopt,    std::nullopt};
}

// A process whose first argument is `arg0` (and whose executable is `exe`, when given).
FakeProcess proc(Pid pid, std::string arg0, std::optional<std::string> exe = std::nullopt) {
  // Linux cuts this name to 15 characters, so the fake does the same. It has to be computed before
  // arg0 is moved from in the return statement.
  std::string comm = fs::path(arg0).filename().string().substr(0, 15);
  return {pid, comm, cmdline_of({std::move(arg0)}), std::move(exe), 0};
}

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kelmo-scan-XXXXXX").string();
    // mkdtemp replaces the X characters inside the string itself, so the pattern holds the real
    // folder name from here on.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    lib_ = pattern;
    fs::create_directories(lib_ / "steamapps/common");
    // The manifest links the folder "dota 2 beta" to the name "Dota 2" and the id 570. Other
    // folders used in the tests have no manifest, so a match there reports the folder name and no
    // id. The temporary stream closes at the end of the statement, so the file is complete before
    // a scan reads it.
    std::ofstream(lib_ / "steamapps/appmanifest_570.acf")
        << "\"AppState\"\n{\n\t\"appid\"\t\t\"570\"\n\t\"name\"\t\t\"Dota "
           "2\"\n\t\"installdir\"\t\t\"dota 2 beta\"\n}\n";
    tree_.set_uptime(1000);
    tree_.add(proc(1, "/sbin/init", "/usr/lib/systemd/systemd"));
    tree_.add(proc(kOwnPid, "/usr/bin/kelmo", "/usr/bin/kelmo"));
  }
  void TearDown() override { fs::remove_all(lib_); }

  std::string in_library(std::string_view rest) const {
    return (lib_ / "steamapps/common").string() + "/" + std::string(rest);
  }

  // Each scanner starts without previous picks, and its clock stands still, so real time plays no
  // part in the results.
  GameScanner scanner() {
    DetectionEnv env;
    env.proc_root = tree_.root();
    env.own_pid = kOwnPid;
    env.clock = [] { return std::chrono::steady_clock::time_point(); };
    return new_game_scanner(env);
  }

  fs::path lib_;
  FakeProcTree tree_;
};

struct ScanCase {
  const char* label;
  std::vector<FakeProcess> processes;
  std::optional<std::vector<Entry>> list;  // absent: the page has set none
  ScanResult expected;
};

TEST_F(ScanTest, MatchesProcessesAgainstKnownBuiltInAndSteamGames) {
  Entry foo_in_games = entry("foo", "Foo", {"foo"});
  // Fragments are compared without regard to case or slash direction, so this one is found in
  // "/home/u/games/foo/foo".
  foo_in_games.path = std::vector<std::string>{"Games\\Foo"};
  Entry any_path = entry("any", "Any Path", {"anypath"});
  // An empty fragment occurs in any path, but the process must have at least one path for it to
  // match.
  any_path.path = std::vector<std::string>{""};
  Entry ffxiv = entry("ff", "FINAL FANTASY XIV", {});
  // The empty prefix must be ignored; otherwise this entry would match every process name.
  ffxiv.prefix = std::vector<std::string>{"", "ffxiv"};
  Entry empty_prefix = entry("ep", "Empty Prefix", {});
  empty_prefix.prefix = std::vector<std::string>{""};
  Entry steam_known = entry("d2", "Dota 2 (known)", {"dota2"});
  steam_known.steam = 1;
  Entry no_rule_path = entry("np", "No Path Rule", {"nopath"});
  // A path list that is present but empty adds no condition, just like an absent one.
  no_rule_path.path = std::vector<std::string>{};

  // Excluded names are dropped first, then the list is tried, or the built-in games when no list
  // was set, and Steam folders come last. That order holds across processes: gta5 wins as a
  // built-in although the Steam process has the lower id. Listed names are compared exactly with
  // the lower-cased process name, so neither "Game.exe" nor "Game" matches "game". Only the exact
  // kind "app" fills the app slot; "App" counts as a game.
  const std::vector<ScanCase> cases = {
      {"nothing running", {}, std::nullopt, {}},
      {"built-in game",
       {proc(10, "/games/cs2")},
       std::nullopt,
       {game("Counter-Strike 2"), std::nullopt}},
      {"built-in wine game",
       {proc(10, "Z:\\Riot\\VALORANT-Win64-Shipping.exe", "/usr/bin/wine64-preloader")},
       std::nullopt,
       {game("VALORANT"), std::nullopt}},
      {"built-in beats a Steam match",
       {proc(10, in_library("Alpha/alpha")), proc(11, "/games/gta5")},
       std::nullopt,
       {game("Grand Theft Auto V"), std::nullopt}},
      {"empty list: built-ins no longer used", {proc(10, "/games/cs2")}, std::vector<Entry>{}, {}},
      {"empty list: Steam still works",
       {proc(10, in_library("Counter-Strike Global Offensive/cs2"))},
       std::vector<Entry>{},
       {game("Counter-Strike Global Offensive"), std::nullopt}},
      {"Steam manifest gives name and id",
       {proc(10, in_library("dota 2 beta/game/bin/linuxsteamrt64/dota2"))},
       std::nullopt,
       {game("Dota 2", std::nullopt, 570), std::nullopt}},
      {"excluded even when listed",
       {proc(10, "/usr/bin/steam"), proc(11, "C:\\windows\\wineserver.exe")},
       std::vector<Entry>{entry("s", "Steam", {"steam", "wineserver"})},
       {}},
      {"excluded not looked up in Steam", {proc(10, in_library("Foo/steam"))}, std::nullopt, {}},
      {"empty name gives nothing", {proc(10, in_library("Bar/.exe"))}, std::nullopt, {}},
      {"exe with .exe never matches",
       {proc(10, "Z:\\g\\Game.exe")},
       std::vector<Entry>{entry("g", "Game", {"Game.exe", "Game"})},
       {}},
      {"prefix matches longer name",
       {proc(10, "/g/ffxiv_dx11")},
       std::vector<Entry>{ffxiv},
       {game("FINAL FANTASY XIV", "ff"), std::nullopt}},
      {"prefix matches equal name",
       {proc(10, "/g/ffxiv")},
       std::vector<Entry>{ffxiv},
       {game("FINAL FANTASY XIV", "ff"), std::nullopt}},
      {"empty prefix matches nothing",
       {proc(10, "/g/anything")},
       std::vector<Entry>{empty_prefix},
       {}},
      {"path fragment found",
       {proc(10, "/home/u/games/foo/foo")},
       std::vector<Entry>{foo_in_games},
       {game("Foo", "foo"), std::nullopt}},
      {"path fragment elsewhere: next entry tried",
       {proc(10, "/opt/foo/foo")},
       std::vector<Entry>{foo_in_games, entry("foo2", "Foo Elsewhere", {"foo"})},
       {game("Foo Elsewhere", "foo2"), std::nullopt}},
      {"path fragment in the executable path",
       {proc(10, "foo", "/HOME/U/Games/Foo/bin/foo")},
       std::vector<Entry>{foo_in_games},
       {game("Foo", "foo"), std::nullopt}},
      {"empty path fragment needs a path",
       {{10, "anypath", "", std::nullopt, 0}, proc(11, "anypath")},
       std::vector<Entry>{any_path},
       {game("Any Path", "any"), std::nullopt}},
      {"empty path fragment, no path",
       {{10, "anypath", "", std::nullopt, 0}},
       std::vector<Entry>{any_path},
       {}},
      {"empty path list imposes nothing",
       {{10, "nopath", "", std::nullopt, 0}},
       std::vector<Entry>{no_rule_path},
       {game("No Path Rule", "np"), std::nullopt}},
      {"kind app",
       {proc(10, "/usr/bin/obs")},
       std::vector<Entry>{entry("obs", "OBS Studio", {"obs"}, "app")},
       {std::nullopt, game("OBS Studio", "obs", std::nullopt, "app")}},
      {"kind App is a game",
       {proc(10, "/usr/bin/obs")},
       std::vector<Entry>{entry("obs", "OBS Studio", {"obs"}, "App")},
       {game("OBS Studio", "obs"), std::nullopt}},
      {"known entry wins over its Steam folder",
       {proc(10, in_library("dota 2 beta/game/dota2"))},
       std::vector<Entry>{steam_known},
       {game("Dota 2 (known)", "d2", 1), std::nullopt}},
      {"first of two matching entries",
       {proc(10, "/g/foo")},
       std::vector<Entry>{entry("b", "Second", {"bar"}), entry("f1", "First", {"foo"}),
                          entry("f2", "Also", {"foo"})},
       {game("First", "f1"), std::nullopt}},
      {"proton game found by its second path",
       {proc(10, "Z:" + in_library("Some Game/Game.exe"),
             in_library("Proton 9.0/files/bin/wine64-preloader"))},
       std::nullopt,
       {game("Some Game"), std::nullopt}},
      {"game and app together",
       {proc(10, "/usr/bin/obs"), proc(11, "/g/ffxiv_dx11"), proc(12, "/usr/bin/kelmo-helper")},
       std::vector<Entry>{entry("obs", "OBS Studio", {"obs"}, "app"), ffxiv},
       {game("FINAL FANTASY XIV", "ff"), game("OBS Studio", "obs", std::nullopt, "app")}},
      {"our own process is not reported",
       {},
       std::vector<Entry>{entry("k", "Kelmo", {"kelmo"}, "app")},
       {}},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.label);
    for (const FakeProcess& p : c.processes) tree_.add(p);
    Shared shared;
    // Leaves the list unset when the case has none. An empty list is something else: it turns the
    // built-in games off.
    if (c.list) shared.set_list(*c.list);
    GameScanner s = scanner();
    EXPECT_EQ(scan_games(s, shared), c.expected);
    // The scanner must remember what it has just reported, because the next scan relies on it.
    EXPECT_EQ(s.last_game, c.expected.game);
    EXPECT_EQ(s.last_app, c.expected.app);
    // Brings the tree back to init and our own process, so that the next case can use the same ids
    // again.
    for (const FakeProcess& p : c.processes) tree_.remove(p.pid);
  }
}

TEST_F(ScanTest, EveryExcludedNameIsSkippedAndEveryBuiltInGameFound) {
  // A set drops duplicates, so equal sizes prove that no name appears twice in the table.
  std::set<std::string_view> distinct(EXCLUDED_PROCESS_NAMES.begin(), EXCLUDED_PROCESS_NAMES.end());
  EXPECT_EQ(distinct.size(), EXCLUDED_PROCESS_NAMES.size());
  for (std::string_view name : EXCLUDED_PROCESS_NAMES) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(name.empty());
    // Gives the process two ways to be found: a listed name and an executable inside the Steam
    // library. The empty result shows that the exclusion comes before both.
    tree_.add(proc(10, "C:\\x\\" + std::string(name) + ".exe", in_library("Some Game/x")));
    Shared shared;
    shared.set_list({entry("e", "Listed", {std::string(name)})});
    GameScanner s = scanner();
    EXPECT_EQ(scan_games(s, shared), ScanResult{});
    tree_.remove(10);
  }
  for (const BuiltinGame& row : BUILTIN_GAMES) {
    SCOPED_TRACE(row.process);
    tree_.add(proc(10, "/games/" + std::string(row.process)));
    Shared shared;
    GameScanner s = scanner();
    // No list is set here, which is what brings the built-in table into play. The expected pick
    // has neither an id nor a Steam number.
    EXPECT_EQ(scan_games(s, shared).game, game(std::string(row.name)));
    tree_.remove(10);
  }
}

TEST_F(ScanTest, KeepsReportingThePreviousPickAndFollowsTheList) {
  Shared shared;
  GameScanner s = scanner();
  tree_.add(proc(20, "/g/zeta"));
  shared.set_list({entry("a", "Alpha", {"alpha"}), entry("z", "Zeta", {"zeta"})});
  EXPECT_EQ(scan_games(s, shared).game, game("Zeta", "z"));
  tree_.add(proc(21, "/g/alpha"));
  tree_.set_uptime(1010);
  // Alpha stands earlier in the list and would win a fresh scan, but the previous pick is kept
  // while its process still matches.
  EXPECT_EQ(scan_games(s, shared).game, game("Zeta", "z"));  // still the previous pick
  tree_.remove(20);
  tree_.set_uptime(1020);
  // With its process gone, the previous pick no longer holds and the choice falls back to the
  // list.
  EXPECT_EQ(scan_games(s, shared).game, game("Alpha", "a"));
  // A new list takes effect at the next scan.
  shared.set_list({entry("a2", "Alpha Renamed", {"alpha"})});
  tree_.set_uptime(1030);
  // The process is the same but entry "a" has left the list, so the remembered pick must not keep
  // the old id and name alive.
  EXPECT_EQ(scan_games(s, shared).game, game("Alpha Renamed", "a2"));
  tree_.remove(21);
  tree_.set_uptime(1040);
  EXPECT_EQ(scan_games(s, shared), ScanResult{});
  // A scan that finds nothing also clears the remembered pick, so it cannot come back as a
  // preference later.
  EXPECT_EQ(s.last_game, std::nullopt);
}

// A game started through a launcher that exec's it keeps the launcher's process id.
TEST_F(ScanTest, DetectsAGameThatALauncherExecs) {
  Shared shared;
  GameScanner s = scanner();
  EXPECT_EQ(scan_games(s, shared), ScanResult{});
  // Here cs2 is just an argument. Matching looks at the first argument, so the scan below must
  // still find nothing.
  tree_.add({30, "launcher", cmdline_of({"/usr/bin/launcher", "--game", "cs2"}),
             "/usr/bin/launcher", 1005});
  tree_.set_uptime(1010);
  EXPECT_EQ(scan_games(s, shared), ScanResult{});
  // The process id stays the same while the command line and executable change. A scanner that
  // kept the details from the earlier scan for this id would go on seeing the launcher.
  tree_.exec(30, cmdline_of({"/games/cs2/cs2", "-steam"}), "/games/cs2/cs2");
  tree_.set_uptime(1020);
  EXPECT_EQ(scan_games(s, shared).game, game("Counter-Strike 2"));
}

// The index answers as trying every entry in list order would.
TEST(KnownGamesIndex, AgreesWithTryingEveryEntryInOrder) {
  // The fixed seed makes every run build the same lists, so a failure can be repeated from the
  // round number in its message.
  std::mt19937 rng(20240611);
  // The words include prefixes of one another, an empty string and two spellings that differ in
  // case, so random entries often overlap and the order between them matters.
  const std::vector<std::string> words = {"a", "ab", "abc", "game", "gamer", "x", "", "Game"};
  const std::vector<std::string> fragments = {"", "games", "GAMES\\X", "/opt", "nowhere"};
  auto pick = [&](const auto& from) { return from[rng() % from.size()]; };
  for (int round = 0; round < 200; ++round) {
    auto list = std::make_shared<std::vector<Entry>>();
    // Makes 1 to 12 entries. Each gets up to two names, and its list index serves as its id.
    for (int i = 0, n = 1 + static_cast<int>(rng() % 12); i < n; ++i) {
      Entry e = entry(std::to_string(i), "E" + std::to_string(i), {});
      for (int k = static_cast<int>(rng() % 3); k > 0; --k) e.exe.push_back(pick(words));
      if (rng() % 2) {
        // Creates the list before the loop that may add nothing to it, so that present but empty
        // lists are tested as well as absent ones.
        e.prefix.emplace();
        for (int k = static_cast<int>(rng() % 3); k > 0; --k) e.prefix->push_back(pick(words));
      }
      if (rng() % 2) {
        e.path.emplace();
        for (int k = static_cast<int>(rng() % 3); k > 0; --k) e.path->push_back(pick(fragments));
      }
      list->push_back(std::move(e));
    }
    // Built once the list is complete. The comparison below needs the index to return pointers
    // into this same vector, so the vector must not grow from here on.
    const KnownGamesIndex index(list);
    for (const std::string& name : words) {
      for (const std::vector<std::string>& paths : std::vector<std::vector<std::string>>{
               {}, {"/opt/Games/x/game"}, {"/usr/bin/a", "/home/games"}}) {
        const ProcessInfo process{name, paths};
        // Stays null when no entry matches, and the index has to answer null in that case too.
        const Entry* expected = nullptr;
        for (const Entry& e : *list) {
          if (entry_matches(e, process)) {
            expected = &e;
            break;
          }
        }
        // Compares addresses, not contents, so when several entries match the index must return
        // the earliest one in the list.
        EXPECT_EQ(index.match(process), expected) << "round " << round << ", name " << name;
      }
    }
  }
}

}  // namespace
