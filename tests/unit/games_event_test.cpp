/*
 * Turns scan results into the script that the page receives, and drives the detection loop over a
 * fake process tree and a fake backend. Most loop tests run game_emit_loop on the test's own
 * thread and steer it through env_.sleep: the call falls between two scans, so it is where a test
 * records output, changes the world, or returns false to end the loop. The loop gets just an app
 * handle and the environment, so the list of known games reaches it through state registered with
 * the backend. The last test starts the real background thread and holds it at a gate.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "games/detection_loop.hpp"
#include "support/fake_app.hpp"
#include "support/proc_tree.hpp"

namespace {

using kelmo::platform::app::AppBackend;
using kelmo::platform::app::AppHandle;
using kelmo::platform::app::WebviewWindow;
using kelmo::testing::cmdline_of;
using kelmo::testing::FakeProcTree;
using namespace kelmo_lib::games;

struct JsonCase {
  const char* label;
  // Holds the game first and the app second; either may be absent.
  ScanResult picks;
  std::string json;
};

TEST(GameEvent, DetailIsCompactWithKeysInDeclaredOrder) {
  const std::vector<JsonCase> cases = {
      {"nothing running", {}, R"({"game":null,"app":null})"},
      {"known game with steam id",
       {DetectedGame{"g1", "Foo", "game", 1234, std::nullopt}, std::nullopt},
       R"({"game":{"id":"g1","name":"Foo","kind":"game","steam":1234},"app":null})"},
      {"built-in game",
       {DetectedGame{std::nullopt, "Roblox", "game", std::nullopt, std::nullopt}, std::nullopt},
       R"({"game":{"name":"Roblox","kind":"game"},"app":null})"},
      {"steam without manifest",
       {DetectedGame{std::nullopt, "Half-Life 2", "game", std::nullopt, std::nullopt},
        std::nullopt},
       R"({"game":{"name":"Half-Life 2","kind":"game"},"app":null})"},
      {"steam with manifest",
       {DetectedGame{std::nullopt, "Half-Life 2", "game", 220, std::nullopt}, std::nullopt},
       R"({"game":{"name":"Half-Life 2","kind":"game","steam":220},"app":null})"},
      {"app and game",
       {DetectedGame{"g", "G", "game", std::nullopt, std::nullopt},
        DetectedGame{"a", "A", "app", std::nullopt, std::nullopt}},
       R"({"game":{"id":"g","name":"G","kind":"game"},"app":{"id":"a","name":"A","kind":"app"}})"},
      {"largest steam id",
       {DetectedGame{std::nullopt, "N", "game", 4294967295u, std::nullopt}, std::nullopt},
       R"({"game":{"name":"N","kind":"game","steam":4294967295},"app":null})"},
      {"escaping",
       {DetectedGame{"q\"", "Line\nBreak \\ \x01 Ünï", "game", std::nullopt, std::nullopt},
        std::nullopt},
       "{\"game\":{\"id\":\"q\\\"\",\"name\":\"Line\\nBreak \\\\ \\u0001 "
       "Ünï\",\"kind\":\"game\"},\"app\":null}"},
  };
  for (const JsonCase& c : cases) EXPECT_EQ(game_event_detail(c.picks), c.json) << c.label;
  // The key is there for completeness; nothing in the client sets it.
  EXPECT_EQ(game_object_json({std::nullopt, "N", "game", std::nullopt, "k"}),
            R"({"name":"N","kind":"game","iconKey":"k"})");
}

class DetectionLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must happen before a loop starts, because the loop can reach this object only through the
    // backend.
    backend_->states().manage(shared_);
    tree_.set_uptime(1000);
    tree_.add({1, "init", cmdline_of({"/sbin/init"}), "/sbin/init", 0});
    env_.proc_root = tree_.root();
    // No process in the fake tree has this id, so leaving out our own process cannot hide a
    // process that a test adds.
    env_.own_pid = 99;
    // The clock stands still, so real time spent in a test has no influence on the scans.
    env_.clock = [] { return std::chrono::steady_clock::time_point(); };
  }
  // The script the window "main" is given for one game event.
  static std::string event(std::string_view detail) {
    // The JSON goes in without quotes and is read by the page as an object literal.
    return "window.dispatchEvent(new CustomEvent('kelmo-desktop-game', { detail: " +
           std::string(detail) + " }))";
  }

  std::shared_ptr<kelmo::testing::FakeBackend> backend_ = std::make_shared<kelmo::testing::FakeBackend>();
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  FakeProcTree tree_;
  DetectionEnv env_;
};

TEST_F(DetectionLoopTest, ReportsAtOnceThenAfterEverySleep) {
  const std::string none = event(R"({"game":null,"app":null})");
  const std::string cs2 = event(R"({"game":{"name":"Counter-Strike 2","kind":"game"},"app":null})");
  std::vector<std::chrono::seconds> sleeps;
  std::vector<std::vector<std::string>> seen_before_sleep;
  // Each sleep stands for ten seconds passing: it records what the page got, changes the world
  // and lets the loop go on, until the script below runs out.
  std::vector<std::function<void()>> script = {
      [&] {
        tree_.add({40, "cs2", cmdline_of({"/games/cs2"}), std::nullopt, 1005});
      },
      [&] { backend_->set_main_open(false); },
      [&] { backend_->set_main_open(true); },
  };
  // Sleep number n runs script step n - 1 and then moves the uptime to 1000 + 10n. With three
  // steps there are four sleeps, and the fourth one ends the loop.
  env_.sleep = [&](std::chrono::seconds d) {
    sleeps.push_back(d);
    // Taking the scripts also empties the window's queue, so each entry holds just what was sent
    // since the previous sleep. It comes before the exit check below so that the last scan is
    // recorded too.
    seen_before_sleep.push_back(backend_->main()->take_scripts());
    if (sleeps.size() > script.size()) return false;
    script[sleeps.size() - 1]();
    tree_.set_uptime(1000 + 10.0 * static_cast<double>(sleeps.size()));
    return true;
  };
  game_emit_loop(AppHandle(backend_), env_);
  EXPECT_THAT(sleeps, ::testing::Each(std::chrono::seconds(10)));
  ASSERT_EQ(seen_before_sleep.size(), 4u);
  EXPECT_THAT(seen_before_sleep[0],
              ::testing::ElementsAre(none));  // the first scan, before any sleep
  EXPECT_THAT(seen_before_sleep[1], ::testing::ElementsAre(cs2));
  EXPECT_THAT(seen_before_sleep[2], ::testing::IsEmpty());  // no window, no event
  // The same game is sent again once the window is back, although the pick has not changed in
  // between.
  EXPECT_THAT(seen_before_sleep[3], ::testing::ElementsAre(cs2));
}

TEST_F(DetectionLoopTest, IdenticalScansGiveIdenticalEvents) {
  int rounds = 0;
  // Returns false on the third call. The loop scans before it sleeps, so that makes three scans
  // and three events; repeats are not filtered out.
  env_.sleep = [&](std::chrono::seconds) { return ++rounds < 3; };
  game_emit_loop(AppHandle(backend_), env_);
  const std::string none = event(R"({"game":null,"app":null})");
  EXPECT_THAT(backend_->main()->take_scripts(), ::testing::ElementsAre(none, none, none));
}

TEST_F(DetectionLoopTest, ReadsTheKnownGamesListAtEveryScan) {
  tree_.add({41, "obs", cmdline_of({"/usr/bin/obs"}), std::nullopt, 0});
  int rounds = 0;
  env_.sleep = [&](std::chrono::seconds) {
    // Set after the first scan has run with no list, so the second event can name the program only
    // if the loop reads the list afresh.
    if (++rounds == 1) shared_->set_list({Entry{"obs", "OBS Studio", "app", {"obs"}, {}, {}, {}}});
    return rounds < 2;
  };
  game_emit_loop(AppHandle(backend_), env_);
  EXPECT_THAT(backend_->main()->take_scripts(),
              ::testing::ElementsAre(
                  event(R"({"game":null,"app":null})"),
                  event(R"({"game":null,"app":{"id":"obs","name":"OBS Studio","kind":"app"}})")));
}

TEST_F(DetectionLoopTest, AFailingScanIsWrittenOnceSendsNothingAndTheLoopGoesOn) {
  // A process in a Steam library makes each scan ask the clock, which throws the plan's text for
  // that scan ("" for a scan that works).
  tree_.add({42, "game", cmdline_of({"/nowhere/steamapps/common/Game/game"}), std::nullopt, 0});
  // A message equal to the one just before it is not written again, but a working scan in between
  // resets that. Scans 0 and 1 therefore share one line, scan 3 repeats the text after the success
  // at scan 2, and scan 4 brings a new text: three lines in total.
  const std::vector<std::string> plan = {"no memory", "no memory", "", "no memory", "other", ""};
  std::size_t scan = 0;
  env_.clock = [&]() -> std::chrono::steady_clock::time_point {
    if (!plan[scan].empty()) throw std::runtime_error(plan[scan]);
    return {};
  };
  // Moves to the next plan entry between scans and stops after the last, so the clock does not
  // index past the end of the plan.
  env_.sleep = [&](std::chrono::seconds) { return ++scan < plan.size(); };
  ::testing::internal::CaptureStderr();
  game_emit_loop(AppHandle(backend_), env_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[kelmo] game detection: no memory\n"
            "[kelmo] game detection: no memory\n"
            "[kelmo] game detection: other\n");
  EXPECT_EQ(scan, plan.size());
  const std::string game = event(R"({"game":{"name":"Game","kind":"game"},"app":null})");
  // Two events for six scans: those at indexes 2 and 5. A failed scan sends nothing, not even an
  // event with null picks.
  EXPECT_THAT(backend_->main()->take_scripts(), ::testing::ElementsAre(game, game));
}

TEST_F(DetectionLoopTest, StartReturnsAtOnceAndTheThreadReports) {
  // Shared with the detached thread, which may outlive this test by a moment.
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    // The thread sets the first flag and the test sets the second, both while holding the mutex.
    bool slept = false, release = false;
  };
  auto gate = std::make_shared<Gate>();
  // Captures the shared pointer by value, so the gate lives as long as any copy of this function,
  // even after the test has returned.
  env_.sleep = [gate](std::chrono::seconds) {
    std::unique_lock lock(gate->mutex);
    gate->slept = true;
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return gate->release; });
    return false;
  };
  // If this ran the loop on the calling thread, the test would hang here, because the gate is
  // released further down.
  start_game_detection(AppHandle(backend_), env_);
  std::unique_lock lock(gate->mutex);
  // The predicate covers a notification sent before the wait begins. The 30 seconds only bound a
  // failing run.
  ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate->slept; }));
  // Read while the thread waits inside sleep, so it is not sending anything at the same moment.
  EXPECT_THAT(backend_->main()->take_scripts(),
              ::testing::ElementsAre(event(R"({"game":null,"app":null})")));
  // Lets sleep return false, which ends the loop. The thread can proceed once the lock is given up
  // at the end of the test.
  gate->release = true;
  gate->cv.notify_all();
}

}  // namespace
