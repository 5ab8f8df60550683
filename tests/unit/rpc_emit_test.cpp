// The emit thread's timing, driven by a clock the test controls: what the page receives, when.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/ipc/page_events.hpp"
#include "rpc/emit_loop.hpp"
#include "support/rpc.hpp"

// Runs the emit loop against an activity store and a fake window, then compares the scripts the
// window was given with expected times and payloads. A test queues posts, process exits and window
// changes with at() and its wrappers, calls run(), and reads the results last. Inside run() the
// loop's own sleep moves the clock and applies the queued actions, so loop, store and window share
// one time and no real waiting takes place. The store tests at the end call the pruning and
// selection helpers directly.
extern char** environ;

namespace kelmo_lib::rpc {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using ::testing::ElementsAre;
using ::testing::Pair;

using Sent = std::pair<nanoseconds, std::string>;  // when, and the event's detail

// Runs the real emit loop on the test's thread. Every sleep moves the clock on by the time asked
// (or by the next of `steps`), after running the actions that fall into that span at their time.
class EmitHarness {
 public:
  // These callbacks, like the clocks of the store and the window, capture `this`, so a harness
  // must stay where it was built: a copy would go on using the first one's clock and sets.
  EmitHarness() {
    backend_->set_main(window_);
    options.process_alive = [this](std::uint32_t pid) {
      probed.push_back(pid);
      return alive.contains(pid);
    };
  }

  // `when` counts from the start of the run. Actions with equal times run in the order they were
  // added, because a multimap puts a new equal key after those it holds.
  void at(nanoseconds when, std::function<void()> action) {
    actions_.emplace(when, std::move(action));
  }

  void post(nanoseconds when, std::string body) {
    at(when, [this, body = std::move(body)] {
      EXPECT_EQ(kelmo::testing::post_to(*store, body), kelmo::testing::ok_answer_text()) << body;
    });
  }

  void without_window() { backend_->set_main(nullptr); }
  void with_window_at(nanoseconds when) {
    at(when, [this] { backend_->set_main(window_); });
  }

  // Runs cycles until the clock would pass `end`.
  void run(nanoseconds end) {
    options.sleep = [this, end](nanoseconds asked) {
      requested.push_back(asked);
      nanoseconds step = asked;
      if (!steps.empty()) {
        // One entry is used up per sleep; once the list is empty, the loop gets the time it asked
        // for.
        step = steps.front();
        steps.pop_front();
      }
      const MonoTime target = now_ + step;
      while (!actions_.empty() && start_ + actions_.begin()->first <= target) {
        // An action whose time has already passed runs now, and the clock is not turned back.
        now_ = std::max(now_, start_ + actions_.begin()->first);
        auto action = std::move(actions_.begin()->second);
        // The action leaves the map before it runs, so it may itself call at().
        actions_.erase(actions_.begin());
        action();
      }
      now_ = target;
      // A cycle at exactly `end` still takes place: run(2s) has one, at 2 s. The first sleep that
      // passes `end` returns false, which ends the loop.
      return now_ - start_ <= end;
    };
    rich_presence_emit_loop(kelmo::platform::app::AppHandle(backend_), store, options);
  }

  std::vector<Sent> sent() const {
    const std::string prefix =
        "window.dispatchEvent(new CustomEvent('kelmo-desktop-rpc', { detail: ";
    const std::string suffix = " }))";
    std::vector<Sent> out;
    for (const auto& eval : window_->evals()) {
      EXPECT_TRUE(eval.script.starts_with(prefix) && eval.script.ends_with(suffix)) << eval.script;
      out.emplace_back(
          eval.at,
          eval.script.substr(prefix.size(), eval.script.size() - prefix.size() - suffix.size()));
    }
    return out;
  }

  std::vector<std::string> scripts() const {
    std::vector<std::string> out;
    for (const auto& eval : window_->evals()) out.push_back(eval.script);
    return out;
  }

  EmitLoopOptions options;
  std::deque<nanoseconds> steps;
  std::vector<nanoseconds> requested;
  std::set<std::uint32_t> alive;
  std::vector<std::uint32_t> probed;

 private:
  // Far from the clock's epoch, so subtracting an age such as 120 s gives no negative time.
  const MonoTime start_ = MonoTime{} + 100000s;
  MonoTime now_ = start_;

 public:
  // Declared after `now_` because members are initialized in declaration order, and this clock
  // reads `now_`.
  std::shared_ptr<ActivityStore> store = std::make_shared<ActivityStore>([this] { return now_; });

 private:
  std::shared_ptr<kelmo::testing::FakeBackend> backend_ =
      std::make_shared<kelmo::testing::FakeBackend>();
  std::shared_ptr<kelmo::testing::TimedWindow> window_ =
      std::make_shared<kelmo::testing::TimedWindow>([this] { return now_ - start_; });
  std::multimap<nanoseconds, std::function<void()>> actions_;
};

// The page's form differs from the posted one: the id is named `appId`, and `activity` comes first
// because keys are in byte order.
const std::string kA = R"({"activity":{"state":"A"},"appId":"1"})";
const std::string kB = R"({"activity":{"state":"B"},"appId":"2"})";
const std::string kPostA = R"({"app_id":"1","activity":{"state":"A"}})";
const std::string kPostB = R"({"app_id":"2","activity":{"state":"B"}})";

TEST(RpcEmitTest, NullAfterTwoSecondsThenAgainEverySixteen) {
  EmitHarness h;
  h.run(60s);
  // Cycles are 2 s apart and a repeat needs more than 15 s, so it comes eight cycles after the
  // last send: 2 + 16 = 18.
  EXPECT_THAT(h.sent(), ElementsAre(Pair(2s, "null"), Pair(18s, "null"), Pair(34s, "null"),
                                    Pair(50s, "null")));
  for (nanoseconds asked : h.requested) EXPECT_EQ(asked, 2s);
}

TEST(RpcEmitTest, TheSamePayloadIsRepeatedOnlyAfterMoreThanFifteenSeconds) {
  EmitHarness h;
  // Cycles fall at 2 s, 17 s, 17 s + 1 ns, 32 s + 1 ns and 47 s + 1 ns. At the second and the
  // fourth exactly 15 s have passed since the last send, which is not enough.
  h.steps = {2s, 15s, 1ns, 15s, 15s};
  h.run(50s);
  EXPECT_THAT(h.sent(),
              ElementsAre(Pair(2s, "null"), Pair(17s + 1ns, "null"), Pair(47s + 1ns, "null")));
}

TEST(RpcEmitTest, ChangesReachThePageAtTheNextCycle) {
  EmitHarness h;
  h.post(3s, kPostA);
  h.post(5s, kPostB);
  h.post(7s, kPostA);  // the earlier application posts again: it is the newest now
  h.post(9s, kPostA);  // the same content again: nothing new for the page
  h.post(25s, R"({"app_id":"1"})");
  h.post(27s, R"({"app_id":"2","activity":null})");
  h.run(30s);
  // The event at 24 s is the plain repeat of the one at 8 s. Clearing application 1 at 25 s brings
  // back application 2, whose entry was kept all along.
  EXPECT_THAT(h.sent(), ElementsAre(Pair(2s, "null"), Pair(4s, kA), Pair(6s, kB), Pair(8s, kA),
                                    Pair(24s, kA), Pair(26s, kB), Pair(28s, "null")));
}

TEST(RpcEmitTest, DetailIsCompactWithKeysInByteOrderAndTheIdAsAString) {
  EmitHarness h;
  h.post(1s, R"({"pid":null, "app_id" : 42, "activity": {"state":"a", "details":"b",
                 "party":{"size":[1,4],"id":"x"}, "Z":{}, "_":1}})");
  h.run(2s);
  EXPECT_THAT(
      h.scripts(),
      ElementsAre("window.dispatchEvent(new CustomEvent('kelmo-desktop-rpc', { detail: "
                  R"({"activity":{"Z":{},"_":1,"details":"b","party":{"id":"x","size":[1,4]},)"
                  R"("state":"a"},"appId":"42"})"
                  " }))"));
}

// Gone at the first cycle at which it is 120 s old or older: 120 to 122 s after its last post.
TEST(RpcEmitTest, ActivityWithoutPidExpiresWhenOneHundredTwentySecondsOld) {
  struct Row {
    nanoseconds last_post;
    nanoseconds gone_at;
  };
  // Cycles fall on even seconds. A post at 50 s is exactly 120 s old at 170 s and goes; one at 51
  // s is 119 s old then, so it goes at 172 s.
  for (const Row& row : {Row{50s, 170s}, Row{51s, 172s}, Row{51s + 999ms, 172s}}) {
    SCOPED_TRACE(row.last_post.count());
    EmitHarness h;
    h.post(2s, kPostA);
    h.post(row.last_post, kPostA);  // refreshed: the age counts from here
    h.run(row.gone_at + 4s);
    const std::vector<Sent> sent = h.sent();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[sent.size() - 2].second, kA);
    EXPECT_EQ(sent.back(), Sent(row.gone_at, "null"));
  }
}

TEST(RpcEmitTest, ActivityWithPidStaysWhileTheProcessRunsHoweverOld) {
  EmitHarness h;
  h.alive = {1234};
  h.post(1s, R"({"app_id":"1","pid":1234,"activity":{"state":"A"}})");
  h.post(1s, R"({"app_id":"2","activity":{"state":"B"}})");  // no pid: gone at 122 s
  h.at(301s, [&] { h.alive.clear(); });
  h.run(310s);
  const std::vector<Sent> sent = h.sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), Sent(302s, "null"));
  for (const Sent& s : sent) {
    // Up to 122 s both entries exist with equal times, so which one is shown depends on the map's
    // order; the check starts after that.
    if (s.first > 122s && s.first < 302s) {
      EXPECT_EQ(s.second, kA) << s.first.count();
    }
  }
  // One refresh per cycle for the one entry with a process id, until it went.
  EXPECT_EQ(h.probed.size(), 151u);
  for (std::uint32_t pid : h.probed) EXPECT_EQ(pid, 1234u);
}

TEST(RpcEmitTest, ActivityOfARealProcessGoesAtTheFirstCycleAfterItEnds) {
  pid_t child = 0;
  const char* argv[] = {"sleep", "30", nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ),
            0);

  EmitHarness h;
  h.options.process_alive = {};  // the default: a process table over /proc
  h.post(1s, R"({"app_id":"1","pid":)" + std::to_string(child) + R"(,"activity":{"state":"A"}})");
  // The child would sleep for 30 real seconds, so it has to be killed. Waiting for it also reaps
  // it, and without that it would stay in /proc as a zombie.
  h.at(5s, [&] {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  });
  h.run(8s);
  EXPECT_THAT(h.sent(), ElementsAre(Pair(2s, kA), Pair(6s, "null")));
}

TEST(RpcEmitTest, AnEventWithoutTheWindowIsDroppedButCountsAsSent) {
  EmitHarness h;
  h.without_window();
  h.with_window_at(3s);
  h.run(20s);
  // The null due at 2 s found no window. Had it not counted as sent, the window set at 3 s would
  // have received it at 4 s.
  EXPECT_THAT(h.sent(), ElementsAre(Pair(18s, "null")));
}

// --- store helpers -------------------------------------------------------------------------------

StoredActivity stored(MonoTime at, std::optional<std::uint32_t> pid = std::nullopt) {
  return {pid, at, nlohmann::json::object()};
}

TEST(RpcStoreTest, PruningByAgeAndByProcess) {
  const MonoTime now = MonoTime{} + 1000s;
  ActivityMap map;
  map["1"] = stored(now - 120s + 1ns);
  map["2"] = stored(now - 120s);
  map["3"] = stored(now - 900s, 7u);  // old, but its process runs
  map["4"] = stored(now, 8u);         // new, but its process ended
  std::vector<std::uint32_t> probed;
  prune_stale_activities(
      map,
      [&](std::uint32_t pid) {
        probed.push_back(pid);
        return pid == 7;
      },
      now);
  std::set<std::string> left;
  for (const auto& entry : map) left.insert(entry.first);
  // Entry 1 is one nanosecond short of the limit and entry 2 is on it. With a process id only the
  // process decides, whatever the age.
  EXPECT_EQ(left, (std::set<std::string>{"1", "3"}));
  EXPECT_THAT(probed, ::testing::UnorderedElementsAre(7u, 8u));
}

TEST(RpcStoreTest, NewestIsTheLatestAndAmongEqualTimesTheLastMet) {
  const MonoTime t = MonoTime{} + 50s;
  ActivityMap map;
  map["1"] = stored(t - 1ns);
  map["2"] = stored(t + 1ns);
  map["3"] = stored(t);
  EXPECT_EQ(newest_activity(map).first, "2");

  ActivityMap ties;
  for (int id = 0; id < 10; ++id) ties[std::to_string(id)] = stored(t);
  // The map's iteration order is not assumed: a map that isn't changed is walked in the same order
  // each time, so this loop finds the entry the helper meets last.
  std::string last_met;
  for (const auto& entry : ties) last_met = entry.first;
  EXPECT_EQ(newest_activity(ties).first, last_met);

  EXPECT_EQ(activity_payload({}), "null");
}

TEST(RpcStoreTest, DefaultProcessCheckSeesRunningAndEndedProcesses) {
  pid_t child = 0;
  const char* argv[] = {"sleep", "30", nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ),
            0);
  ProcessAlive alive = process_table_alive();
  EXPECT_TRUE(alive(static_cast<std::uint32_t>(::getpid())));
  EXPECT_TRUE(alive(static_cast<std::uint32_t>(child)));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The same checker is asked before and after the kill, so an answer kept from the first look
  // would fail here.
  EXPECT_FALSE(alive(static_cast<std::uint32_t>(child)));
  // The largest 32-bit value is far above the process ids Linux hands out, and becomes -1 when
  // converted to a signed pid.
  EXPECT_FALSE(alive(4294967295u));
}

}  // namespace
}  // namespace kelmo_lib::rpc
