// The three page commands as the registry routes them: argument errors leave a running share
// alone, and screen_stop ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "platform/ipc/command_registry.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/runtime.hpp"
#include "screen/state.hpp"
#include "screen/subsystem.hpp"
#include "support/screen_fakes.hpp"
#include "support/fake_app.hpp"

namespace {

using namespace std::chrono_literals;
namespace ipc = kelmo::platform::ipc;
namespace json = kelmo::platform::json;
using kelmo_lib::screen::ScreenState;

// One answer of one call, as the page would see it.
std::string call(const ipc::CommandRegistry& registry, const kelmo::platform::app::AppHandle& app,
                 const std::string& command, const std::string& args) {
  // The callback shares ownership of the promise, so an answer that comes after the wait below has
  // given up still finds a live promise to set.
  auto answer = std::make_shared<std::promise<std::string>>();
  auto future = answer->get_future();
  // args has to be well-formed JSON, because the parse result is dereferenced straight away.
  ipc::Invocation invocation{
      command, *json::parse(args), "main", [answer](ipc::Answer a) {
        // Success and failure are folded into one string, so a test compares one value: a JSON
        // null reads "null", and a failure reads "error: " plus its text.
        answer->set_value(a ? json::write_compact(*a) : "error: " + a.error());
      }};
  // An unknown command is told apart here, before the wait, so it costs no timeout.
  if (!registry.invoke_handler(app, invocation)) return "not handled";
  if (future.wait_for(20s) != std::future_status::ready) return "hang";
  return future.get();
}

TEST(ScreenCommands, ArgumentErrorsLeaveTheShareAndStopEndsIt) {
  kelmo::testing::FakeApp app;
  app.backend->states().manage(std::make_shared<ScreenState>());
  kelmo::platform::runtime::Runtime runtime({2, 2});
  ipc::CommandRegistry registry(runtime);
  kelmo_lib::screen::add_commands(registry);

  // A live share, as a start would have stored it.
  auto events = std::make_shared<kelmo::testing::FakeRoomEvents>();
  auto room = std::make_shared<kelmo::testing::FakeRoom>(events, std::nullopt);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The test keeps its own pointers to the flag and the room, so it can still look at both after
  // the state has let go of the share.
  ASSERT_TRUE(app.handle.state<ScreenState>().store_unless_stopped({stop, room}));

  // Each row fails while the arguments are read: no opts key, an array of 3 where 8 elements are
  // needed, an object without token, a fraction for an integer, and a bare string.
  const std::pair<const char*, const char*> refused[] = {
      {"{}",
       "error: invalid args `opts` for command `screen_start`: command screen_start missing "
       "required key opts"},
      {R"({"opts":["window:1","wss://x","t"]})",
       "error: invalid args `opts` for command `screen_start`: invalid length 3, expected struct "
       "ShareOptions with 8 elements"},
      {R"({"opts":{"sourceId":"window:1","url":"wss://x"}})",
       "error: invalid args `opts` for command `screen_start`: missing field `token`"},
      {R"({"opts":{"sourceId":"window:1","url":"wss://x","token":"t","fps":30.5}})",
       "error: invalid args `opts` for command `screen_start`: invalid type: floating point "
       "`30.5`, expected u32"},
      {R"({"opts":"window:1"})",
       "error: invalid args `opts` for command `screen_start`: invalid type: string \"window:1\", "
       "expected struct ShareOptions"},
  };
  for (const auto& [args, answer] : refused)
    EXPECT_EQ(call(registry, app.handle, "screen_start", args), answer) << args;
  EXPECT_EQ(call(registry, app.handle, "screen_sources", R"({"thumbs":"yes"})"),
            "error: invalid args `thumbs` for command `screen_sources`: invalid type: string "
            "\"yes\", expected a boolean");
  EXPECT_EQ(call(registry, app.handle, "screen_sources", "{}"),
            "error: invalid args `thumbs` for command `screen_sources`: command screen_sources "
            "missing required key thumbs");
  // After seven refused calls the stored share is still held, its stop flag is unset and the page
  // has been sent no script.
  EXPECT_TRUE(app.handle.state<ScreenState>().holds_any());
  EXPECT_FALSE(stop->load());
  EXPECT_TRUE(app.backend->main()->scripts().empty());

  // Ending the share has three visible effects, checked in turn: the flag is set, the room is
  // closed exactly once, and the page gets a single event with the reason "stopped".
  EXPECT_EQ(call(registry, app.handle, "screen_stop", "{}"), "null");
  EXPECT_TRUE(stop->load());
  EXPECT_EQ(room->closes, 1);
  EXPECT_EQ(
      app.backend->main()->scripts(),
      std::vector<std::string>{
          R"(window.dispatchEvent(new CustomEvent('kelmo-desktop-screen', { detail: {"live":false,"reason":"stopped"} })))"});
  // A second stop finds no share to end. It still answers null, and the script count stays at 1,
  // so the page isn't told twice.
  EXPECT_EQ(call(registry, app.handle, "screen_stop", "{}"), "null");
  EXPECT_EQ(app.backend->main()->scripts().size(), 1u);
  // Command names match by exact case, so a capital S reaches no handler.
  EXPECT_EQ(call(registry, app.handle, "Screen_stop", "{}"), "not handled");
}

}  // namespace
