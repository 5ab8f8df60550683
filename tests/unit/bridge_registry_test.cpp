/*
 * Checks the path of an invocation: the authority admits or refuses it, the registry finds the
 * handler by name, the handler runs in the call or as a task on the runtime, and an answer comes
 * back through the responder. The tests add small handlers of their own to observe threads,
 * argument errors, exceptions and shutdown. The rule behind most of them is that a handled
 * invocation is answered exactly once, even if its handler throws or the runtime drops it. Answers
 * collects what responders send, so it has to live longer than the runtime.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>

#include "kelmo/build_config.hpp"
#include "lib/commands.hpp"
#include "support/bridge_app.hpp"

using namespace kelmo_lib;
using namespace kelmo::platform::ipc;
using kelmo::platform::app::AppHandle;
using kelmo::platform::json::Value;
using kelmo::platform::runtime::Options;
using kelmo::platform::runtime::Runtime;
using kelmo::platform::runtime::Task;
using kelmo::testing::Answers;
using kelmo::testing::invocation;
using kelmo::testing::text;

namespace {

class Registry : public ::testing::Test {
 protected:
  Answers answers;  // outlives the runtime, whose teardown may still answer
  Runtime runtime{Options{2, 2}};
  CommandRegistry registry = make_command_registry(runtime);
  AppHandle app = kelmo::testing::make_app();
};

// The command for opening URLs is not part of the default set, because add_open_url_command
// registers it separately with the opener it should use.
TEST_F(Registry, HoldsTheCommandsThatExist) {
  for (const char* name : {"detect_icon", "detect_set_list", "screen_sources", "screen_start", "screen_stop",
                           "update_check", "update_install", "update_status"}) {
    EXPECT_TRUE(registry.contains(name)) << name;
  }
  EXPECT_FALSE(registry.contains(kOpenUrlCommand));
}

// Names match exactly, so a capital letter or a trailing space is enough to miss. On a miss the
// invocation keeps its command, arguments and responder, and nothing has been answered, which
// leaves the caller free to answer it.
TEST_F(Registry, UnknownNamesAreNotHandledAndLeftUntouched) {
  for (const char* name :
       {"Detect_icon", "DETECT_SET_LIST", "detect_icon ", "", "nope", "plugin:opener|open_url"}) {
    auto inv = invocation(name, R"({"key":"x"})", answers.responder());
    EXPECT_FALSE(registry.invoke_handler(app, inv)) << name;
    EXPECT_EQ(inv.command, name);
    EXPECT_EQ(inv.args, (Value{{"key", "x"}}));
    ASSERT_TRUE(inv.respond);
  }
  EXPECT_EQ(answers.count(), 0u);
  EXPECT_EQ(not_found_text("Detect_icon"), "Command Detect_icon not found");
}

TEST_F(Registry, InTheCallAnswersBeforeReturningOnTheCallersThread) {
  // A plain variable is enough, since the handler is expected to write it on this same thread
  // before invoke_handler returns.
  std::thread::id handler_thread;
  registry.add("here", Runs::in_call, [&](const AppHandle&, const CommandArgs&) -> Answer {
    handler_thread = std::this_thread::get_id();
    return Value("done");
  });
  auto inv = invocation("here", "{}", answers.responder());
  ASSERT_TRUE(registry.invoke_handler(app, inv));
  // There is no wait before this count: the answer must already be there.
  ASSERT_EQ(answers.count(), 1u);
  EXPECT_EQ(text(answers.taken()[0]), R"("done")");
  EXPECT_EQ(handler_thread, std::this_thread::get_id());
}

TEST_F(Registry, TasksReturnAtOnceAndAnswerFromAWorker) {
  // Holds the handler back until the test has seen that no answer exists yet. If the handler ran
  // inside invoke_handler, it would wait here for a count_down that could not come.
  std::latch release(1);
  // Atomic because the worker writes it and the test thread reads it.
  std::atomic<bool> on_worker = false;
  registry.add("later", Runs::task, [&](const AppHandle&, const CommandArgs&) -> Answer {
    release.wait();
    on_worker = runtime.executor().running_in_this_thread();
    return Value(nullptr);
  });
  auto inv = invocation("later", "{}", answers.responder());
  ASSERT_TRUE(registry.invoke_handler(app, inv));
  EXPECT_EQ(answers.count(), 0u);  // the handler is still waiting: the call did not wait for it
  release.count_down();
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_EQ(text(answers.taken()[0]), "null");
  EXPECT_TRUE(on_worker);
}

TEST_F(Registry, CoroutineTasksAwaitBlockingWork) {
  // The coroutine takes its app and arguments by value, so they live in its frame and stay valid
  // across the co_await.
  registry.add_task("listing", [](Runtime& rt, AppHandle, CommandArgs args) -> Task<Answer> {
    auto thumbs = args.get<bool>("thumbs");
    if (!thumbs) co_return kelmo::unexpected(thumbs.error());
    // The lambda reports whether it runs on the blocking executor, and the coroutine resumes with
    // that result.
    const bool on_blocking =
        co_await rt.run_blocking([&rt] { return rt.blocking_executor().running_in_this_thread(); });
    co_return Value{{"thumbs", *thumbs}, {"blocking", on_blocking}};
  });
  auto ok = invocation("listing", R"({"thumbs":true})", answers.responder());
  auto bad = invocation("listing", R"({"thumbs":"yes"})", answers.responder());
  ASSERT_TRUE(registry.invoke_handler(app, ok));
  ASSERT_TRUE(registry.invoke_handler(app, bad));
  ASSERT_TRUE(answers.wait_for(2));
  std::vector<std::string> texts;
  for (const auto& a : answers.taken()) texts.push_back(text(a));
  // The two tasks may finish in either order. Sorting fixes it, with the error first because 'e'
  // comes before '{'.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(
      texts,
      (std::vector<std::string>{
          R"(error: invalid args `thumbs` for command `listing`: invalid type: string "yes", expected a boolean)",
          R"({"thumbs":true,"blocking":true})"}));
}

struct ArgCase {
  std::string args;
  std::string expected;
};

void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.args; }

class ArgumentErrors : public Registry, public ::testing::WithParamInterface<ArgCase> {};

// Arguments are checked only when the handler asks for them, so the order of the get calls decides
// which error is reported. With {"second":-1} the handler stops at the missing first and never
// looks at the bad second.
TEST_P(ArgumentErrors, ReadInOrderFirstFailureAnswers) {
  registry.add("two_args", Runs::in_call, [](const AppHandle&, const CommandArgs& args) -> Answer {
    auto first = args.get<std::string>("first");
    if (!first) return kelmo::unexpected(first.error());
    auto second = args.get<std::uint32_t>("second");
    if (!second) return kelmo::unexpected(second.error());
    // For "a" and 1 this gives a1, which the answer text shows in JSON quotes.
    return Value(*first + std::to_string(*second));
  });
  auto inv = invocation("two_args", GetParam().args, answers.responder());
  ASSERT_TRUE(registry.invoke_handler(app, inv));
  ASSERT_EQ(answers.count(), 1u);
  EXPECT_EQ(text(answers.taken()[0]), GetParam().expected);
}

// Keys the handler does not ask for are ignored, and key names are case-sensitive, so First does
// not count as first. Arguments that are null or an array as a whole read as a missing key, while
// a null value under a present key is a type error. A repeated key is refused instead of one of
// its values being picked.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentErrors,
    ::testing::Values(
        ArgCase{R"({"first":"a","second":1,"extra":true})", R"("a1")"},
        ArgCase{R"({})",
                "error: invalid args `first` for command `two_args`: command two_args missing required key "
                "first"},
        ArgCase{R"({"second":-1})",
                "error: invalid args `first` for command `two_args`: command two_args missing required key "
                "first"},
        ArgCase{R"({"first":"a"})",
                "error: invalid args `second` for command `two_args`: command two_args missing required key "
                "second"},
        ArgCase{R"({"first":1,"second":-1})",
                "error: invalid args `first` for command `two_args`: invalid type: integer `1`, expected a "
                "string"},
        ArgCase{
            R"({"first":"a","second":-1})",
            "error: invalid args `second` for command `two_args`: invalid value: integer `-1`, expected u32"},
        ArgCase{R"({"first":"a","second":null})",
                "error: invalid args `second` for command `two_args`: invalid type: null, expected u32"},
        ArgCase{R"({"First":"a","second":1})",
                "error: invalid args `first` for command `two_args`: command two_args missing required key "
                "first"},
        ArgCase{R"({"first":"a","first":"b","second":1})",
                "error: invalid args `first` for command `two_args`: duplicate field `first`"},
        ArgCase{R"(null)",
                "error: invalid args `first` for command `two_args`: command two_args missing required key "
                "first"},
        ArgCase{R"(["a",1])",
                "error: invalid args `first` for command `two_args`: command two_args missing required key "
                "first"}));

// An exception's message becomes the error text, just as a returned error does, whether the
// handler throws in the call, on a worker or inside a coroutine.
TEST_F(Registry, ExactlyOneAnswerWhateverTheHandlerDoes) {
  registry.add("throws_here", Runs::in_call,
               [](const AppHandle&, const CommandArgs&) -> Answer { throw std::runtime_error("broken"); });
  registry.add("throws_later", Runs::task, [](const AppHandle&, const CommandArgs&) -> Answer {
    throw std::runtime_error("broken later");
  });
  registry.add_task("throws_in_coroutine", [](Runtime&, AppHandle, CommandArgs) -> Task<Answer> {
    throw std::runtime_error("broken coroutine");
    // Not reached, but the co_return is what makes this lambda a coroutine. Without it the throw
    // would happen while the task is being created, not while it runs.
    co_return Value(nullptr);
  });
  registry.add("errs", Runs::in_call, [](const AppHandle&, const CommandArgs&) -> Answer {
    return kelmo::unexpected("Screen capture didn’t start.");
  });
  for (const char* name : {"throws_here", "throws_later", "throws_in_coroutine", "errs"}) {
    auto inv = invocation(name, "{}", answers.responder());
    ASSERT_TRUE(registry.invoke_handler(app, inv));
  }
  ASSERT_TRUE(answers.wait_for(4));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // room for a wrong second answer
  std::vector<std::string> texts;
  for (const auto& a : answers.taken()) texts.push_back(text(a));
  // The tasks can answer in any order, so the texts are compared sorted.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"error: Screen capture didn’t start.", "error: broken",
                                             "error: broken coroutine", "error: broken later"}));
}

TEST(RegistryShutdown, ATaskDroppedByTheRuntimeStillAnswersOnce) {
  // Declared outside the inner scope because the answer is expected while the runtime is being
  // torn down.
  Answers answers;
  auto app = kelmo::testing::make_app();
  std::latch started(1);
  {
    Runtime runtime(Options{1, 1});
    CommandRegistry registry(runtime);
    registry.add_task("forever", [&](Runtime& rt, AppHandle, CommandArgs) -> Task<Answer> {
      started.count_down();
      co_await rt.sleep_for(std::chrono::hours(1));
      co_return Value(nullptr);
    });
    auto inv = invocation("forever", "{}", answers.responder());
    ASSERT_TRUE(registry.invoke_handler(app, inv));
    // Makes sure the coroutine has begun before the scope ends, so the runtime drops a task that
    // is already running and not one still queued. The hour-long sleep keeps it from finishing by
    // itself.
    started.wait();
  }
  // Counted without waiting: the cancellation answer must have arrived by the time the runtime's
  // destructor returns.
  ASSERT_EQ(answers.count(), 1u);
  EXPECT_EQ(text(answers.taken()[0]), "error: Command forever was cancelled");
}

TEST_F(Registry, ConcurrentTasksEachGetTheirOwnAnswer) {
  registry.add("echo", Runs::task, [](const AppHandle&, const CommandArgs& args) -> Answer {
    auto n = args.get<std::uint32_t>("n");
    if (!n) return kelmo::unexpected(n.error());
    return Value(*n);
  });
  // One collector per call shows a mixed-up answer as a wrong number. The vector gets its full
  // size at once, so no collector moves while tasks are answering.
  std::vector<Answers> per_call(50);
  for (std::uint32_t i = 0; i < per_call.size(); ++i) {
    auto inv = invocation("echo", R"({"n":)" + std::to_string(i) + "}", per_call[i].responder());
    ASSERT_TRUE(registry.invoke_handler(app, inv));
  }
  for (std::uint32_t i = 0; i < per_call.size(); ++i) {
    ASSERT_TRUE(per_call[i].wait_for(1));
    EXPECT_EQ(per_call[i].count(), 1u);
    EXPECT_EQ(text(per_call[i].taken()[0]), std::to_string(i));
  }
}

// APPIMAGE is cleared so that update_check takes its unsupported path whatever environment the
// tests run in.
TEST_F(Registry, RouteChecksTheAuthorityFirst) {
  ::unsetenv("APPIMAGE");
  const auto authority = make_command_authority();
  const auto service = CallerOrigin::remote(std::string(build_config::kServiceOrigin) + "/me");
  // The caller's origin, the window label and the command name each have to pass. Detect_icon has
  // no handler either, yet it gets the ACL error and not the not-found one, which shows that the
  // authority is asked before the registry.
  const struct {
    const char* command;
    CallerOrigin origin;
    const char* window;
    const char* expected;
  } cases[] = {
      {"detect_icon", service, "main", "null"},
      {"detect_icon", CallerOrigin::local(), "main", "null"},
      {"detect_icon", CallerOrigin::remote("https://github.com/"), "main",
       "error: Command detect_icon not allowed by ACL"},
      {"detect_icon", service, "other", "error: Command detect_icon not allowed by ACL"},
      {"Detect_icon", service, "main", "error: Command Detect_icon not allowed by ACL"},
      {"plugin:event|listen", service, "main", "error: Command plugin:event|listen not allowed by ACL"},
      // Admitted, and its handler reads its argument first.
      {"screen_start", service, "main",
       "error: invalid args `opts` for command `screen_start`: command screen_start missing required key opts"},
      // Admitted; outside an AppImage it answers at once.
      {"update_check", service, "main", R"({"state":"unsupported"})"},
      // Admitted, but no handler is in the registry.
      {"plugin:opener|open_url", service, "main", "error: Command plugin:opener|open_url not found"},
  };
  for (const auto& c : cases) {
    Answers one;
    // Every case sends the same arguments. They suit detect_icon but lack opts, so the missing-key
    // error from screen_start proves that its handler was reached.
    route_invocation(*authority, registry, app, c.window, c.origin,
                     invocation(c.command, R"({"key":"k"})", one.responder()));
    ASSERT_TRUE(one.wait_for(1)) << c.command;
    EXPECT_EQ(one.count(), 1u);
    EXPECT_EQ(text(one.taken()[0]), c.expected) << c.command << " in " << c.window;
  }
}

TEST_F(Registry, OpenUrlOpensOnlyWebMailAndPhoneLinks) {
  // Guards the list in case the opener is called on another thread.
  std::mutex mutex;
  std::vector<std::string> opened;
  add_open_url_command(registry, [&](const std::string& url) -> kelmo::Expected<void> {
    std::lock_guard lock(mutex);
    // Recorded before the failure is returned, so the failing URL also appears in the final list.
    opened.push_back(url);
    if (url == "https://fails.example/") return kelmo::unexpected("no handler");
    return {};
  });
  // The web, mailto and tel links reach the opener; other schemes and relative paths are refused
  // with the URL in the message. The javascript case needs the j delimiter because its text
  // contains a parenthesis followed by a quote, which would end a plain raw string early.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"url":"https://github.com/x y"})", "null"},
      {R"({"url":"HTTP://Example.com"})", "null"},
      {R"({"url":"mailto:a@b.c"})", "null"},
      {R"({"url":"tel:+15550100"})", "null"},
      {R"({"url":"https://fails.example/"})", "error: no handler"},
      {R"j({"url":"javascript:alert(1)"})j", "error: Not allowed to open URL javascript:alert(1)"},
      {R"({"url":"file:///etc/passwd"})", "error: Not allowed to open URL file:///etc/passwd"},
      {R"({"url":"/relative"})", "error: Not allowed to open URL /relative"},
      {R"({"url":"smb://host/share"})", "error: Not allowed to open URL smb://host/share"},
      {R"({"url":5})",
       "error: invalid args `url` for command `plugin:opener|open_url`: invalid type: integer `5`, expected "
       "a string"},
      {R"({"with":"firefox"})",
       "error: invalid args `url` for command `plugin:opener|open_url`: command plugin:opener|open_url "
       "missing required key url"},
  };
  // Each case is awaited before the next is sent, so the opened URLs are recorded in table order.
  for (const auto& [args, expected] : cases) {
    Answers one;
    auto inv = invocation(std::string(kOpenUrlCommand), args, one.responder());
    ASSERT_TRUE(registry.invoke_handler(app, inv));
    ASSERT_TRUE(one.wait_for(1));
    EXPECT_EQ(text(one.taken()[0]), expected) << args;
  }
  // What is opened is the parsed form that was checked.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://github.com/x%20y", "http://example.com/",
                                              "mailto:a@b.c", "tel:+15550100", "https://fails.example/"}));
}

}  // namespace
