// The window-state file: format, defensive reading, atomic replacement, placement rules.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>

#include "platform/window_state/placement.hpp"
#include "platform/window_state/state_file.hpp"
#include "support/session.hpp"

namespace ws = kelmo::platform::window_state;
using kelmo::testing::TempDir;

namespace {

// Reads in binary mode so that the bytes compare exactly. A file that cannot be opened gives an
// empty string, since the stream iterator then starts out equal to the end iterator.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes straight over the target instead of going through write_state_file, so that tests can
// plant broken content. The stream closes when the function returns, which flushes the text before
// a test reads it back.
void spit(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Sets all six fields, with the flags mixed between true and false so that a lost flag or a wrong
// default shows up. The negative x proves that the sign survives; the file limit test also reuses
// this record as bulk.
ws::WindowRecord full_record() {
  ws::WindowRecord r;
  r.size = ws::Size{1280, 820};
  r.position = ws::Point{-40, 25};
  r.maximized = true;
  r.visible = false;
  r.decorated = true;
  r.fullscreen = false;
  return r;
}

}  // namespace

TEST(WindowStateFile, RoundTripKeepsEveryFieldAndLabel) {
  ws::StateMap states;
  states["main"] = full_record();
  ws::WindowRecord partial;
  partial.size = ws::Size{400, 500};
  partial.fullscreen = true;
  // The quotes must be escaped and the non-ASCII letter must come back unchanged, so the label
  // tests the key side of the format as well.
  states["second \"window\" ü"] = partial;
  // A record with no fields must come back as a label with an empty record. Dropping the label
  // would make the maps differ.
  states["empty"] = ws::WindowRecord{};

  EXPECT_EQ(ws::parse_state(ws::serialize_state(states)), states);

  TempDir dir;
  // Nothing here creates "sub", so the write succeeds only if it makes the missing folder itself.
  auto file = dir.path() / "sub" / ws::kStateFileName;
  ASSERT_TRUE(ws::write_state_file(file, states));
  EXPECT_EQ(ws::read_state_file(file), states);
}

TEST(WindowStateFile, FormatIsAnObjectKeyedByLabel) {
  ws::StateMap states{{"main", full_record()}};
  // Pins the exact text: no white space, keys in alphabetical order, and size and position
  // flattened into width, height, x and y beside the flags.
  EXPECT_EQ(ws::serialize_state(states),
            R"({"main":{"decorated":true,"fullscreen":false,"height":820,"maximized":true,"visible":false,)"
            R"("width":1280,"x":-40,"y":25}})");
}

struct DefensiveCase {
  const char* name;
  std::string text;
  ws::StateMap expected;
};

class WindowStateDefensive : public ::testing::TestWithParam<DefensiveCase> {};

// Runs each text through both entry points, because reading from disk has to give the same answer
// as parsing the string directly.
TEST_P(WindowStateDefensive, ReadsWhatIsUsableAndNothingElse) {
  const auto& c = GetParam();
  EXPECT_EQ(ws::parse_state(c.text), c.expected) << c.text;
  TempDir dir;
  auto file = dir.path() / ws::kStateFileName;
  spit(file, c.text);
  EXPECT_EQ(ws::read_state_file(file), c.expected);
}

// Passing {} for the record gives a label with no usable fields, which is a different result from
// an empty map.
ws::StateMap only(const std::string& label, ws::WindowRecord r) { return ws::StateMap{{label, r}}; }
ws::WindowRecord sized(int w, int h) {
  ws::WindowRecord r;
  r.size = ws::Size{w, h};
  return r;
}
ws::WindowRecord placed(int x, int y) {
  ws::WindowRecord r;
  r.position = ws::Point{x, y};
  return r;
}

// Bad input is dropped at two levels. Text that is not a JSON object, or a record that is not one,
// yields no label; a bad field inside a record costs just that field. Width and height stand or
// fall together, as do x and y, but the pairs are independent: 640 by 480 survives x being "a". In
// huge_numbers, cutting x and y down to 32 bits would give -1 and 0, a plausible position, so the
// range must be checked first. The deep nesting would exhaust the stack of a parser that recurses
// without a limit.
INSTANTIATE_TEST_SUITE_P(
    Table, WindowStateDefensive,
    ::testing::Values(
        DefensiveCase{"empty", "", {}}, DefensiveCase{"truncated", R"({"main":{"width":1280,"height":8)", {}},
        DefensiveCase{"not_json", "this is not json", {}},
        DefensiveCase{"nul_bytes", std::string("{\"main\"\0:{}}", 12), {}},
        DefensiveCase{"array", R"([{"width":1,"height":1}])", {}}, DefensiveCase{"string", R"("main")", {}},
        DefensiveCase{"record_not_object", R"({"main":5,"other":[1,2]})", {}},
        DefensiveCase{"wrong_types",
                      R"({"main":{"width":"800","height":600,"x":true,"y":1,"maximized":"yes","visible":1,)"
                      R"("decorated":null,"fullscreen":{}}})",
                      only("main", {})},
        DefensiveCase{"float_sizes", R"({"main":{"width":800.5,"height":600.0}})", only("main", {})},
        DefensiveCase{"huge_numbers",
                      R"({"main":{"width":99999999999999999999999,"height":1e300,"x":18446744073709551615,)"
                      R"("y":-9223372036854775808}})",
                      only("main", {})},
        DefensiveCase{"side_over_limit", R"({"main":{"width":32768,"height":600}})", only("main", {})},
        DefensiveCase{"negative_size", R"({"main":{"width":-800,"height":600}})", only("main", {})},
        DefensiveCase{"zero_size", R"({"main":{"width":0,"height":0}})", only("main", {})},
        DefensiveCase{"half_a_position", R"({"main":{"x":10}})", only("main", {})},
        DefensiveCase{"position_out_of_range", R"({"main":{"x":2000000,"y":0}})", only("main", {})},
        DefensiveCase{"negative_position_kept", R"({"main":{"x":-1920,"y":-30}})", only("main", placed(-1920, -30))},
        DefensiveCase{"good_size_bad_position", R"({"main":{"width":640,"height":480,"x":"a","y":0}})",
                      only("main", sized(640, 480))},
        DefensiveCase{"unknown_keys_ignored", R"({"main":{"width":640,"height":480,"colour":"blue"}})",
                      only("main", sized(640, 480))},
        DefensiveCase{"deep_nesting", std::string(100000, '[') + std::string(100000, ']'), {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowStateFile, MissingOrUnreadableFileReadsAsNothing) {
  TempDir dir;
  EXPECT_TRUE(ws::read_state_file(dir.path() / "absent.json").empty());
  // A folder where the file should be.
  std::filesystem::create_directory(dir.path() / ws::kStateFileName);
  // On Linux a folder can be opened for reading and fails at the read itself, so this takes
  // another error path than the absent file above.
  EXPECT_TRUE(ws::read_state_file(dir.path() / ws::kStateFileName).empty());
}

TEST(WindowStateFile, LeftoverTemporaryFileFromACrashIsIgnored) {
  TempDir dir;
  auto file = dir.path() / ws::kStateFileName;
  ws::StateMap old_states{{"main", full_record()}};
  ASSERT_TRUE(ws::write_state_file(file, old_states));
  // A write that died half way leaves its temporary file behind.
  spit(dir.path() / (std::string(ws::kStateFileName) + ".tmp.Ab12Cd"), R"({"main":{"width":12)");
  // The half-written text sits under a different name, so the reader must open the exact file name
  // and not search the folder.
  EXPECT_EQ(ws::read_state_file(file), old_states);

  ws::StateMap new_states{{"main", sized(700, 600)}};
  // The leftover must not block later writes either: a second write has to succeed while it is
  // still there.
  ASSERT_TRUE(ws::write_state_file(file, new_states));
  EXPECT_EQ(ws::read_state_file(file), new_states);
}

TEST(WindowStateFile, FailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  TempDir dir;
  auto file = dir.path() / ws::kStateFileName;
  ws::StateMap old_states{{"main", full_record()}};
  ASSERT_TRUE(ws::write_state_file(file, old_states));
  // Taken as raw bytes before the limit is lowered, so that the later comparison also catches a
  // partial overwrite that would still parse.
  const std::string before = slurp(file);

  // A disk that fills up: a file size limit makes write() fail part way (EFBIG).
  ws::StateMap big;
  // One record takes more than 100 bytes of text, so 2000 of them exceed 200,000 bytes and run far
  // past the 4096 byte limit below.
  for (int i = 0; i < 2000; ++i) big["window-" + std::to_string(i)] = full_record();
  // By default SIGXFSZ ends the process. With it ignored, write() returns an error that the code
  // under test can handle.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  // Lowers the soft limit alone. The hard limit stays as it was, so the process may raise the soft
  // limit back afterwards without privileges.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is stored and checked after the limit and the signal handler are restored, because
  // both apply to the whole process and would also affect the test runner's own output files.
  auto written = ws::write_state_file(file, big);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("cannot write"), std::string::npos) << written.error();
  EXPECT_EQ(slurp(file), before);
  int entries = 0;
  // Walks the folder instead of testing for one name, since the temporary file's name is not known
  // here. The count afterwards proves that the state file itself is still present.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    ++entries;
    EXPECT_EQ(e.path().filename(), ws::kStateFileName);
  }
  EXPECT_EQ(entries, 1);
}

TEST(WindowStateFile, WrittenFileIsPrivate) {
  TempDir dir;
  auto file = dir.path() / "cfg" / ws::kStateFileName;
  ASSERT_TRUE(ws::write_state_file(file, {{"main", full_record()}}));
  auto perms = std::filesystem::status(file).permissions();
  // Masks out the owner's bits, so the test demands that group and others have no access and says
  // nothing about what the owner may do.
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
}

// ---- the file's folder ----

class ScopedEnv {
 public:
  // A null value unsets the variable, while "" sets it to an empty string; the path test needs
  // both. The old value is copied first, because setenv may invalidate the pointer that getenv
  // returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back exactly what was there: a variable that was unset before is unset again, not left as
  // an empty string.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Holds the pointer without copying the text, so the name must outlive the object. The callers
  // here pass string literals.
  const char* name_;
  // No value means that the variable was unset when the object was built.
  std::optional<std::string> old_;
};

// XDG_CONFIG_HOME counts only when it holds an absolute path. Unset, empty and relative values all
// fall back to .config under HOME, so "relative/cfg" must not leak into the result.
TEST(WindowStatePath, ConfigFolderOfTheIdentifier) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* expected;
  } cases[] = {
      {"/cfg", "/home/u", "/cfg/chat.kelmo.kelmo/.window-state.json"},
      {nullptr, "/home/u", "/home/u/.config/chat.kelmo.kelmo/.window-state.json"},
      {"", "/home/u", "/home/u/.config/chat.kelmo.kelmo/.window-state.json"},
      {"relative/cfg", "/home/u", "/home/u/.config/chat.kelmo.kelmo/.window-state.json"},
  };
  for (const auto& c : cases) {
    // Both objects are destroyed at the end of each round, so the original environment is back
    // before the next case sets its own values.
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto p = ws::state_file_path("chat.kelmo.kelmo");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->string(), c.expected) << (c.xdg ? c.xdg : "(unset)");
  }
}

// ---- placement ----

TEST(WindowStatePlacement, SavedPositionIsKeptOnlyWhereAMonitorShowsTheWindow) {
  // A rectangle is x, y, width, height. The second monitor lies left of the first and covers x
  // from -1280 up to 0, which makes negative positions valid.
  const std::vector<ws::Rect> two_monitors = {{0, 0, 1920, 1080}, {-1280, 0, 1280, 1024}};
  // The threshold is a visible part of 64 by 32 pixels. At x = 1856, y = 1048 exactly that corner
  // shows on the 1920 by 1080 monitor and the position is kept; at x = 1857 only 63 columns show
  // and it is dropped. A 20 by 10 window can never reach the threshold, so lying wholly inside is
  // enough for it.
  struct Case {
    const char* name;
    ws::Point position;
    ws::Size size;
    std::vector<ws::Rect> monitors;
    bool kept;
  } cases[] = {
      {"inside_primary", {100, 100}, {800, 600}, two_monitors, true},
      {"inside_left_monitor", {-1200, 50}, {800, 600}, two_monitors, true},
      {"monitor_unplugged", {-1200, 50}, {800, 600}, {{0, 0, 1920, 1080}}, false},
      {"far_right", {5000, 100}, {800, 600}, two_monitors, false},
      {"below_everything", {100, 3000}, {800, 600}, two_monitors, false},
      {"enough_peeks_in", {1920 - 64, 1080 - 32}, {800, 600}, two_monitors, true},
      {"too_little_peeks_in", {1920 - 63, 100}, {800, 600}, {{0, 0, 1920, 1080}}, false},
      {"small_window_wholly_inside", {10, 10}, {20, 10}, two_monitors, true},
      {"no_monitors_known", {100, 100}, {800, 600}, {}, false},
  };
  for (const auto& c : cases) {
    ws::WindowRecord saved;
    saved.position = c.position;
    saved.size = c.size;
    auto plan = ws::plan_restore(saved, {1280, 820}, c.monitors);
    EXPECT_EQ(plan.position.has_value(), c.kept) << c.name;
    // The saved size is restored even when the position is rejected, so losing a monitor does not
    // also reset the size.
    EXPECT_EQ(plan.size, c.size) << c.name;
  }
}

TEST(WindowStatePlacement, PositionWithoutSavedSizeIsCheckedWithTheWindowsOwnSize) {
  ws::WindowRecord saved;
  saved.position = ws::Point{-1000, 100};
  // 1280 wide from x = -1000: 280 px lie on the monitor.
  EXPECT_TRUE(ws::plan_restore(saved, {1280, 820}, {{0, 0, 1920, 1080}}).position);
  // 400 wide from x = -1000 ends at -600, so nothing lies on the monitor. The same saved position
  // passes or fails depending on the fallback size given as the second argument.
  EXPECT_FALSE(ws::plan_restore(saved, {400, 500}, {{0, 0, 1920, 1080}}).position);
}

TEST(WindowStatePlacement, FlagsFollowTheRecordAndAbsentOnesChangeNothing) {
  auto plan = ws::plan_restore(full_record(), {1280, 820}, {{0, 0, 1920, 1080}});
  EXPECT_TRUE(plan.maximize);
  EXPECT_FALSE(plan.fullscreen);
  // Compared with true because this member is optional: no value means that the decorations are
  // left alone. The other two flags are plain requests, so a saved false and an absent flag both
  // come out as false.
  EXPECT_EQ(plan.decorated, true);

  auto none = ws::plan_restore(ws::WindowRecord{}, {1280, 820}, {{0, 0, 1920, 1080}});
  EXPECT_FALSE(none.size);
  EXPECT_FALSE(none.position);
  EXPECT_FALSE(none.maximize);
  EXPECT_FALSE(none.fullscreen);
  EXPECT_FALSE(none.decorated);
}

TEST(WindowStatePlacement, CentredInTheAreaOrAtItsCornerWhenTooLarge) {
  // Each axis is worked out separately as the area's start plus half the spare room, with negative
  // room counted as zero. For panel_on_top, y is 30 + (1050 - 820) / 2 = 145. For only_wider, x
  // stays at the area's left edge, 10, while y is 20 + (768 - 500) / 2 = 154.
  struct Case {
    const char* name;
    ws::Rect area;
    ws::Size size;
    ws::Point expected;
  } cases[] = {
      {"whole_screen", {0, 0, 1920, 1080}, {1280, 820}, {320, 130}},
      {"panel_on_top", {0, 30, 1920, 1050}, {1280, 820}, {320, 145}},
      {"primary_right_of_another", {1920, 0, 1280, 1024}, {1280, 820}, {1920, 102}},
      {"primary_left_of_origin", {-1280, -200, 1280, 1024}, {400, 500}, {-840, 62}},
      {"odd_room_rounds_down", {0, 0, 1001, 1001}, {100, 100}, {450, 450}},
      {"wider_and_taller_than_the_area", {0, 0, 1024, 768}, {1280, 820}, {0, 0}},
      {"only_wider", {10, 20, 1024, 768}, {1280, 500}, {10, 154}},
  };
  for (const auto& c : cases) {
    const ws::Point at = ws::centred_in(c.area, c.size);
    EXPECT_EQ(at.x, c.expected.x) << c.name;
    EXPECT_EQ(at.y, c.expected.y) << c.name;
  }
}
