// Share start and stop over a scripted capturer and a fake room: the events the page sees, the
// answers of the commands, and what is left running afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "screen/share.hpp"
#include "screen/state.hpp"
#include "support/screen_fakes.hpp"
#include "support/fake_app.hpp"

namespace {

using namespace std::chrono_literals;
namespace capture = kelmo::platform::capture;
namespace json = kelmo::platform::json;
namespace livekit = kelmo::platform::livekit;
using kelmo::platform::runtime::Runtime;
using kelmo::platform::runtime::Task;
using kelmo::testing::FakeDesktop;
using kelmo::testing::FakeServer;
using kelmo::testing::solid_frame;
using kelmo_lib::screen::Answer;
using kelmo_lib::screen::ScreenEnv;
using kelmo_lib::screen::ScreenState;
using kelmo_lib::screen::ShareOptions;

const std::string kLive = R"({"live":true,"reason":""})";
const std::string kStopped = R"({"live":false,"reason":"stopped"})";
const std::string kReplaced = R"({"live":false,"reason":"replaced"})";
const std::string kDisconnected = R"({"live":false,"reason":"disconnected"})";
const std::string kSourceClosed = R"({"live":false,"reason":"source-closed"})";

// Threads of this process with that name.
int threads_named(const std::string& name) {
  // Linux lists each thread as a directory here and keeps its name in comm, cut to 15 characters,
  // so a longer name could not match; "kelmo-screen" has 12. A thread that ends between the
  // listing and the read yields no line and is not counted.
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

// Waits for the condition, checking every few milliseconds; false after the timeout.
template <class F>
bool eventually(F condition, std::chrono::milliseconds timeout = 10s) {
  // The condition runs before the deadline is looked at, so it is tried at least once even with a
  // zero timeout. The steady clock keeps changes of the wall clock from shortening or stretching
  // the wait.
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Size and bitrate keep the defaults of ShareOptions unless the test sets them afterwards. Passing
// {} for fps sends no frame rate at all, which is not the same as leaving the argument out and
// getting 60.
ShareOptions options(std::string source, std::optional<uint32_t> fps = 60) {
  ShareOptions o;
  o.sourceId = std::move(source);
  o.url = "wss://sfu.test";
  o.token = "token-1";
  o.fps = fps;
  return o;
}

// Success and failure become one string, so a test compares either with a single EXPECT_EQ. A
// command that succeeds with a JSON null reads "null", while a failure carries the "error: "
// prefix.
std::string text(const Answer& answer) {
  return answer ? json::write_compact(*answer) : "error: " + answer.error();
}

// One desktop with a screen and a window, one server, one application and its runtime.
struct Rig {
  FakeDesktop desktop;
  FakeServer server;
  kelmo::testing::FakeApp app;
  // When set, env() swaps the thread starter for one that returns this error. Like start_timeout
  // below, it is copied when a start is launched, so a test has to set it before calling start.
  std::optional<kelmo::Expected<void>> thread_error;
  std::chrono::milliseconds start_timeout = 5s;
  // Declared last so that it is destroyed first: its tasks use the application handle and the
  // fakes above.
  Runtime runtime{{2, 8}};

  Rig() {
    // The state has to be registered before the first command, since stored() looks it up through
    // the handle.
    app.backend->states().manage(std::make_shared<ScreenState>());
    desktop.sources[capture::Kind::Screen] = {{0, "HDMI-1", {solid_frame(64, 48, 1, 2, 3)}}};
    desktop.sources[capture::Kind::Window] = {{9, "Editor", {solid_frame(64, 48, 4, 5, 6)}}};
  }
  ~Rig() {
    // Whatever a test left running ends before the fakes go away.
    auto left = stop();
    // stop() reaches only the stored share. Disconnecting each room the server made also ends
    // watchers of rooms that were replaced or left behind by a test.
    for (auto& room : server.rooms()) room->server_disconnect();
    EXPECT_TRUE(eventually([&] { return desktop.capturers_alive == 0; }))
        << "a capture thread still runs";
    // The runtime goes down last because the stop() above needs it to run its task.
    runtime.shutdown();
  }

  // Each start gets its own environment, built from the fields as they are at that moment.
  ScreenEnv env() {
    ScreenEnv e;
    e.capture.create_capturer = desktop.factory();
    e.connect_room = server.connector();
    e.start_timeout = start_timeout;
    // The generic lambda accepts whatever the real starter is called with and ignores it. The
    // error is captured by value, so it does not depend on the Rig field later.
    if (thread_error) e.start_thread = [error = *thread_error](auto&&...) { return error; };
    return e;
  }

  // The promise is shared with the coroutine, so it outlives this function and also a caller that
  // gives up waiting. env() is evaluated here, on the test's thread, before the task first runs.
  std::future<Answer> start_async(ShareOptions o) {
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    runtime.spawn([this, answer, o = std::move(o), e = env()]() -> Task<> {
      answer->set_value(co_await kelmo_lib::screen::screen_start(runtime, app.handle, o, e));
    });
    return future;
  }
  std::string start(ShareOptions o) { return finish(start_async(std::move(o))); }
  std::string stop() {
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    runtime.spawn([this, answer]() -> Task<> {
      answer->set_value(co_await kelmo_lib::screen::screen_stop(runtime, app.handle));
    });
    return finish(std::move(future));
  }
  // A command that does not answer within 20 seconds becomes the text "hang", so the comparison
  // fails with a readable value instead of blocking the run. Leaving early works because a future
  // obtained from a std::promise does not block when destroyed.
  static std::string finish(std::future<Answer> future) {
    if (future.wait_for(20s) != std::future_status::ready) return "hang";
    return text(future.get());
  }

  // The details of the status events the page received, in order.
  std::vector<std::string> events() const {
    // The wrapper is spelled out in full, so a changed event name or call shape fails the tests.
    // Cutting it off leaves the bare detail, for example {"live":true,"reason":""}, which compares
    // directly with kLive.
    const std::string head =
        "window.dispatchEvent(new CustomEvent('kelmo-desktop-screen', { detail: ";
    const std::string tail = " }))";
    std::vector<std::string> out;
    for (const auto& script : app.backend->main()->scripts()) {
      // The length check keeps the subtraction below from wrapping around on a script shorter than
      // head and tail together. Anything that does not fit is kept under a label, so it breaks the
      // expected list instead of vanishing.
      if (script.rfind(head, 0) != 0 || script.size() < head.size() + tail.size()) {
        out.push_back("unexpected script: " + script);
        continue;
      }
      out.push_back(script.substr(head.size(), script.size() - head.size() - tail.size()));
    }
    return out;
  }
  bool stored() { return app.handle.state<ScreenState>().holds_any(); }
};

TEST(ScreenShare, StartPublishesTheTrackAndStopEndsIt) {
  Rig rig;
  auto o = options("window:9", 60);
  o.width = 32;
  o.height = 24;
  // A request of 1 comes out as a max_bitrate of 500,000 below, so the asked value is not passed
  // on as it stands.
  o.bitrate = 1;
  EXPECT_EQ(rig.start(o), "null");
  EXPECT_EQ(rig.events(), std::vector<std::string>{kLive});
  EXPECT_TRUE(rig.stored());

  ASSERT_EQ(rig.server.rooms().size(), 1u);
  auto room = rig.server.rooms()[0];
  // The fake server records the address and the token of a connect as one string, joined by a
  // space.
  EXPECT_EQ(rig.server.urls(), std::vector<std::string>{"wss://sfu.test token-1"});
  // The sharing connection only sends, so it must not subscribe to the tracks of others in the
  // room.
  EXPECT_FALSE(rig.server.options()[0].auto_subscribe);
  const auto publish = room->options();
  ASSERT_TRUE(publish && publish->video_encoding);
  EXPECT_EQ(publish->video_encoding->max_bitrate, 500'000u);
  EXPECT_EQ(publish->video_encoding->max_framerate, 60.0);
  EXPECT_EQ(publish->video_codec, livekit::VideoCodec::VP9);
  EXPECT_FALSE(publish->simulcast);
  EXPECT_EQ(publish->source, livekit::TrackSource::ScreenShare);
  auto track = room->track();
  ASSERT_TRUE(track);
  EXPECT_EQ(track->name(), "screen");
  // The window is 64 × 48 and the request 32 × 24, half of each side with the same 4:3 shape. The
  // track has this size from its creation, before a frame arrives.
  EXPECT_EQ(track->source()->nominal_resolution(),
            (kelmo::platform::media::VideoResolution{32, 24}));
  EXPECT_TRUE(track->source()->is_screencast());
  // The capture thread pushes the window's frames, fitted into the requested size.
  ASSERT_TRUE(eventually([&] { return track->source()->last_frame_size().has_value(); }));
  EXPECT_EQ(*track->source()->last_frame_size(), (kelmo::platform::media::VideoResolution{32, 24}));
  EXPECT_EQ(rig.desktop.cursor_requested, 1);
  EXPECT_EQ(threads_named("kelmo-screen"), 1);

  EXPECT_EQ(rig.stop(), "null");
  EXPECT_EQ(rig.events(), (std::vector<std::string>{kLive, kStopped}));
  EXPECT_FALSE(rig.stored());
  EXPECT_EQ(room->closes, 1);
  // Polled, because stop may answer before the capture thread has ended. The capturer count after
  // it is read directly: once the thread is gone, its capturer has to be gone too.
  EXPECT_TRUE(eventually([&] { return threads_named("kelmo-screen") == 0; }));
  EXPECT_EQ(rig.desktop.capturers_alive, 0);
  // The watcher sees the close's disconnect and adds nothing; a second stop finds nothing.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.stop(), "null");
  EXPECT_EQ(rig.events(), (std::vector<std::string>{kLive, kStopped}));
}

TEST(ScreenShare, StopWithNothingSharedSendsNoEvent) {
  Rig rig;
  EXPECT_EQ(rig.stop(), "null");
  EXPECT_TRUE(rig.events().empty());
}

TEST(ScreenShare, WithoutAMainWindowEventsAreDroppedAndTheShareRuns) {
  Rig rig;
  // With no page to tell, the share must still start, be stored and stop normally; only the events
  // are lost.
  rig.app.backend->set_main_open(false);
  EXPECT_EQ(rig.start(options("screen:0")), "null");
  EXPECT_TRUE(rig.stored());
  EXPECT_EQ(rig.stop(), "null");
  EXPECT_TRUE(rig.app.backend->main()->scripts().empty());
}

TEST(ScreenShare, ASecondStartReplacesTheFirst) {
  Rig rig;
  EXPECT_EQ(rig.start(options("window:9")), "null");
  // Set between the two starts, because the second start is what closes this room. Its close is
  // then counted at once, but the disconnect is held until deliver_close_event().
  rig.server.rooms()[0]->hold_close_event = true;
  EXPECT_EQ(rig.start(options("screen:0", {})), "null");
  // The end of the old share is reported before the new one goes live, so a page that follows the
  // events in order finishes with the right state.
  EXPECT_EQ(rig.events(), (std::vector<std::string>{kLive, kReplaced, kLive}));
  auto rooms = rig.server.rooms();
  ASSERT_EQ(rooms.size(), 2u);
  EXPECT_EQ(rooms[0]->closes, 1);
  EXPECT_EQ(rooms[1]->closes, 0);
  // The old room's disconnect reaches its watcher after the new share is stored: it leaves it be.
  rooms[0]->deliver_close_event();
  // That nothing happens cannot be polled for, so the watcher gets a fixed time in which it could
  // do wrong.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(rig.stored());
  EXPECT_TRUE(eventually([&] { return rig.desktop.capturers_alive == 1; }));
  EXPECT_EQ(rig.stop(), "null");
  EXPECT_EQ(rig.events(), (std::vector<std::string>{kLive, kReplaced, kLive, kStopped}));
}

TEST(ScreenShare, AStartWithAnUnknownIdStillEndsTheRunningShare) {
  Rig rig;
  EXPECT_EQ(rig.start(options("window:9")), "null");
  // The kind is valid but "nine" is not a number. The running share is ended before the id is
  // parsed, which is why kReplaced appears although nothing takes its place. The connect count
  // stays at 1 because the start fails before it reaches the server.
  EXPECT_EQ(rig.start(options("window:nine")), "error: Unknown screen or window.");
  EXPECT_EQ(rig.events(), (std::vector<std::string>{kLive, kReplaced}));
  EXPECT_FALSE(rig.stored());
  EXPECT_EQ(rig.server.connects_started(), 1);
}

TEST(ScreenShare, TheRoomDisconnectingEndsTheShareOnce) {
  Rig rig;
  EXPECT_EQ(rig.start(options("window:9")), "null");
  rig.server.rooms()[0]->server_disconnect();
  ASSERT_TRUE(eventually([&] { return rig.events().size() == 2; }));
  EXPECT_EQ(rig.events(), (std::vector<std::string>{kLive, kDisconnected}));
  // Read straight after the event is seen, without polling, so the share must have left
  // ScreenState by the time the page is told.
  EXPECT_FALSE(rig.stored());
  EXPECT_TRUE(eventually([&] { return rig.desktop.capturers_alive == 0; }));
  // Nothing is stored any more, so this stop adds no kStopped; the list has to stay at two events.
  EXPECT_EQ(rig.stop(), "null");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.events().size(), 2u);
}

TEST(ScreenShare, TheSourceClosingEndsTheShareOnce) {
  using Status = capture::CaptureResult::Status;
  Rig rig;
  rig.desktop.sources[capture::Kind::Window] = {
      {9,
       "Editor",
       {solid_frame(64, 48, 4, 5, 6), solid_frame(64, 48, 4, 5, 6),
        kelmo::testing::error_frame(Status::ErrorPermanent)}}};
  // Hold the capture thread at its first pump until the share is stored.
  std::promise<void> stored;
  // A shared future can be copied into the hook and waited on from the capture thread, while the
  // test keeps the promise.
  auto stored_future = stored.get_future().share();
  // Pumps are numbered from 0 and only the first one waits. Without it the permanent error, third
  // in the list, could arrive before the share is stored, which is the case the next test covers.
  rig.desktop.on_pump = [stored_future](uint64_t pump) {
    if (pump == 0) stored_future.wait();
  };
  auto answer = rig.start_async(options("window:9"));
  ASSERT_TRUE(eventually([&] { return rig.stored(); }));
  stored.set_value();
  EXPECT_EQ(Rig::finish(std::move(answer)), "null");
  ASSERT_TRUE(eventually([&] { return rig.events().size() == 2; }));
  EXPECT_EQ(rig.events(), (std::vector<std::string>{kLive, kSourceClosed}));
  EXPECT_FALSE(rig.stored());
  EXPECT_EQ(rig.server.rooms()[0]->closes, 1);
  EXPECT_TRUE(eventually([&] { return rig.desktop.capturers_alive == 0; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.events().size(), 2u);
}

TEST(ScreenShare, TheSourceClosingWhileTheRoomIsJoinedEndsTheShareAtOnce) {
  using Status = capture::CaptureResult::Status;
  Rig rig;
  // The window exists, so the start finds it and goes on to join the room. Its very first frame is
  // a permanent error, so the capture thread ends while the connect is still held.
  rig.desktop.sources[capture::Kind::Window] = {
      {9, "Editor", {kelmo::testing::error_frame(Status::ErrorPermanent)}}};
  rig.server.hold();
  auto answer = rig.start_async(options("window:9"));
  ASSERT_TRUE(rig.server.wait_connects(1));
  ASSERT_TRUE(eventually([&] { return rig.desktop.capturers_alive == 0; }));  // the thread gave up
  rig.server.release();
  EXPECT_EQ(Rig::finish(std::move(answer)), "null");
  // The start still answers "null" and the page sees live followed at once by source-closed. By
  // then the capture thread has ended, and store_unless_stopped refuses a share whose flag is set,
  // so nothing remains in ScreenState.
  EXPECT_EQ(rig.events(), (std::vector<std::string>{kLive, kSourceClosed}));
  EXPECT_FALSE(rig.stored());
  EXPECT_EQ(rig.server.rooms()[0]->closes, 1);
}

TEST(ScreenShare, FailedStartsAnswerTheirTextAndLeaveNothingRunning) {
  struct Case {
    const char* name;
    // Runs before the start, since the environment copies the Rig's settings when the start is
    // launched.
    std::function<void(Rig&)> setup;
    std::string source;
    std::string answer;
    int rooms_closed;  // of the rooms made
  };
  // The rows follow how far a start gets: parsing the id, opening a capturer, finding the source,
  // running the thread, connecting, publishing. Only the last row has joined a room, so it is the
  // only one with a room to close.
  const Case cases[] = {
      {"unknown id", [](Rig&) {}, "screens:0", "error: Unknown screen or window.", 0},
      {"no capturer", [](Rig& r) { r.desktop.missing[capture::Kind::Window] = true; }, "window:9",
       "error: Screen capture isn’t available on this system.", 0},
      {"source gone", [](Rig&) {}, "window:10", "error: That screen or window is gone.", 0},
      {"no start report",
       [](Rig& r) {
         // Listing the sources takes 400 ms while the start waits 100 ms for the thread's report,
         // so the wait runs out first. The thread is then still busy and has to notice by itself
         // that nobody wants it.
         r.start_timeout = 100ms;
         r.desktop.on_sources = [] { std::this_thread::sleep_for(400ms); };
       },
       "window:9", "error: Screen capture didn’t start.", 0},
      {"thread not created",
       [](Rig& r) { r.thread_error = kelmo::unexpected("Resource temporarily unavailable"); },
       "window:9", "error: Resource temporarily unavailable", 0},
      {"unreachable", [](Rig& r) { r.server.connect_error = "connection refused"; }, "window:9",
       "error: Couldn’t reach the voice server: connection refused", 0},
      {"publish refused", [](Rig& r) { r.server.publish_error = "VP9 not allowed"; }, "screen:0",
       "error: Couldn’t start the stream: VP9 not allowed", 1},
  };
  for (const auto& c : cases) {
    Rig rig;
    c.setup(rig);
    EXPECT_EQ(rig.start(options(c.source)), c.answer) << c.name;
    EXPECT_TRUE(rig.events().empty()) << c.name;
    EXPECT_FALSE(rig.stored()) << c.name;
    // The capture thread, if it started, ends at its next check without having stayed at work.
    EXPECT_TRUE(eventually([&] { return rig.desktop.capturers_alive == 0; })) << c.name;
    int closed = 0;
    // Summed over the rooms made, so a room left open after a refused publish and a room closed
    // twice both miss the expected number.
    for (auto& room : rig.server.rooms()) closed += room->closes;
    EXPECT_EQ(closed, c.rooms_closed) << c.name;
  }
}

TEST(ScreenShare, OverlappingStartsRunOneAfterTheOther) {
  Rig rig;
  rig.server.hold();
  auto first = rig.start_async(options("window:9"));
  // The first start must be inside its connect before the second is launched; otherwise either of
  // them could get the turn first.
  ASSERT_TRUE(rig.server.wait_connects(1));
  auto second = rig.start_async(options("screen:0"));
  // The second waits before its first step: it neither ends anything nor opens a capturer.
  std::this_thread::sleep_for(150ms);
  // The first start already has its capturer while it is still joining, so the count is 1 and not
  // 0.
  EXPECT_EQ(rig.desktop.capturers_made, 1);
  EXPECT_EQ(rig.server.connects_started(), 1);
  // A zero wait only asks whether the answer is there.
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  rig.server.release();
  EXPECT_EQ(Rig::finish(std::move(first)), "null");
  EXPECT_EQ(Rig::finish(std::move(second)), "null");
  EXPECT_EQ(rig.events(), (std::vector<std::string>{kLive, kReplaced, kLive}));
  auto rooms = rig.server.rooms();
  ASSERT_EQ(rooms.size(), 2u);
  EXPECT_EQ(rooms[0]->closes, 1);
  EXPECT_EQ(rooms[1]->closes, 0);
  EXPECT_EQ(rig.stop(), "null");
  EXPECT_EQ(rig.events(), (std::vector<std::string>{kLive, kReplaced, kLive, kStopped}));
}

TEST(ScreenShare, AnOverlappingStartWaitsForAnEarlierOneThatFails) {
  Rig rig;
  // One error for the first connect only, so the second start gets through. The failed start must
  // pass on its turn, or the second would wait for ever.
  rig.server.first_connect_errors = {std::string("connection refused")};
  rig.server.hold();
  auto first = rig.start_async(options("window:9"));
  ASSERT_TRUE(rig.server.wait_connects(1));
  auto second = rig.start_async(options("screen:0"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.server.connects_started(), 1);
  rig.server.release();
  EXPECT_EQ(Rig::finish(std::move(first)),
            "error: Couldn’t reach the voice server: connection refused");
  EXPECT_EQ(Rig::finish(std::move(second)), "null");
  // The failed start was never live and had nothing to replace, so the single event belongs to the
  // second.
  EXPECT_EQ(rig.events(), std::vector<std::string>{kLive});
  EXPECT_TRUE(rig.stored());
}

TEST(ScreenShare, ManyOverlappingStartsLeaveOneShareAndPairedEvents) {
  Rig rig;
  std::vector<std::future<Answer>> answers;
  // None of the five is awaited before the next is launched, so they compete for the turn. The
  // test does not depend on which one wins, because the expected events are the same in any order.
  for (int i = 0; i < 5; ++i)
    answers.push_back(rig.start_async(options(i % 2 ? "screen:0" : "window:9")));
  for (auto& a : answers) EXPECT_EQ(Rig::finish(std::move(a)), "null");
  EXPECT_EQ(rig.stop(), "null");
  const auto events = rig.events();
  // Five shares with one live and one end event each make ten.
  ASSERT_EQ(events.size(), 10u);
  for (size_t i = 0; i < events.size(); ++i) {
    // Even positions are kLive. Odd ones are kReplaced, except position 9, the last, where the
    // final stop gives kStopped.
    EXPECT_EQ(events[i], i % 2 == 0 ? kLive : (i + 1 == events.size() ? kStopped : kReplaced)) << i;
  }
  for (auto& room : rig.server.rooms()) EXPECT_EQ(room->closes, 1);
}

TEST(ScreenShare, AStopDuringAStartFindsNothing) {
  Rig rig;
  rig.server.hold();
  auto first = rig.start_async(options("window:9"));
  ASSERT_TRUE(rig.server.wait_connects(1));
  // The connect is released only after this line, so a stop that queued behind the start would
  // read "hang" here. It answers at once, and the start then goes live as if no stop had been
  // asked for.
  EXPECT_EQ(rig.stop(), "null");
  rig.server.release();
  EXPECT_EQ(Rig::finish(std::move(first)), "null");
  EXPECT_EQ(rig.events(), std::vector<std::string>{kLive});
  EXPECT_TRUE(rig.stored());
}

TEST(ScreenShare, LateEndersOfAnOldShareLeaveTheStoredOneAlone) {
  Rig rig;
  auto make_room = [] {
    return std::make_shared<kelmo::testing::FakeRoom>(
        std::make_shared<kelmo::testing::FakeRoomEvents>(), std::nullopt);
  };
  auto old_room = make_room();
  // True marks the old share as already stopped, while the new share's flag starts out false.
  auto old_flag = std::make_shared<std::atomic<bool>>(true);
  auto room = make_room();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // Stored directly, without a start, which is why no kLive shows up in the events below.
  ASSERT_TRUE(rig.app.handle.state<ScreenState>().store_unless_stopped({flag, room}));

  // Runs one task on the runtime and waits for its end, so the checks that follow see its full
  // effect. The task is created inside the coroutine that awaits it.
  auto run = [&](auto make_task) {
    std::promise<void> done;
    rig.runtime.spawn([&]() -> Task<> {
      co_await make_task();
      done.set_value();
    });
    return done.get_future().wait_for(10s) == std::future_status::ready;
  };
  // The old share's capture thread and room watcher, after the new share was stored.
  ASSERT_TRUE(run([&] {
    return kelmo_lib::screen::stop_on_source_closed(rig.runtime, rig.app.handle, old_flag);
  }));
  std::shared_ptr<kelmo_lib::screen::RoomEvents> old_events =
      std::make_shared<kelmo::testing::FakeRoomEvents>();
  // The disconnect is queued before the watcher runs, so the watcher finds it at its first read.
  // The cast is needed because only the fake type can push events.
  static_cast<kelmo::testing::FakeRoomEvents&>(*old_events)
      .push_disconnect(livekit::DisconnectReason::ClientInitiated);
  ASSERT_TRUE(run([&] {
    return kelmo_lib::screen::watch_room_events(rig.runtime, rig.app.handle, old_events,
                                                {old_flag, old_room});
  }));
  EXPECT_TRUE(rig.stored());
  // The old enders must neither take the stored share nor mark it stopped. They carry the old flag
  // and the old room, and neither matches what is stored.
  EXPECT_FALSE(flag->load());
  EXPECT_TRUE(rig.events().empty());
  // Its own capture thread's ending does end it.
  ASSERT_TRUE(run(
      [&] { return kelmo_lib::screen::stop_on_source_closed(rig.runtime, rig.app.handle, flag); }));
  EXPECT_FALSE(rig.stored());
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(room->closes, 1);
  EXPECT_EQ(rig.events(), std::vector<std::string>{kSourceClosed});
}

TEST(ScreenShareSession, TheSameShareIsTheSameRoom) {
  auto room = std::make_shared<kelmo::testing::FakeRoom>(
      std::make_shared<kelmo::testing::FakeRoomEvents>(), std::nullopt);
  auto other = std::make_shared<kelmo::testing::FakeRoom>(
      std::make_shared<kelmo::testing::FakeRoomEvents>(), std::nullopt);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  using kelmo_lib::screen::ShareSession;
  // Equality looks at the room alone: the two flags differ both in identity and in value.
  EXPECT_EQ((ShareSession{flag, room}),
            (ShareSession{std::make_shared<std::atomic<bool>>(true), room}));
  EXPECT_NE((ShareSession{flag, room}), (ShareSession{flag, other}));

  ScreenState state;
  EXPECT_TRUE(state.store_unless_stopped({flag, room}));
  EXPECT_FALSE(state.take_if_same({flag, other}));
  // The flag is matched by identity, not by value. This new one is false like the stored one and
  // still must not take the share.
  EXPECT_FALSE(state.take_if_flag(std::make_shared<std::atomic<bool>>(false)));
  // The two refused takes above must leave the stored share in place.
  EXPECT_TRUE(state.holds({flag, room}));
  EXPECT_TRUE(state.take_if_flag(flag));
  EXPECT_FALSE(state.take());
  flag->store(true);
  // A share whose source closed before it could be stored is refused, and the empty take after it
  // shows that nothing was kept.
  EXPECT_FALSE(state.store_unless_stopped({flag, room}));
  EXPECT_FALSE(state.take());
}

}  // namespace
