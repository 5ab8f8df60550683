/*
 * Exercises the posting of work to a GLib main context, the guard that turns exceptions into a
 * fallback value, and the text made from GLib errors. The posting tests create a context of their
 * own, queue work on it and run it by hand with drain, except where the work has to be released
 * without running. Exceptions are reported on stderr, which the tests capture and compare.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "platform/glib/handle.hpp"
#include "platform/glib/post.hpp"
#include "platform/guard.hpp"

namespace {

using kelmo::platform::glib::GMainContextPtr;
using kelmo::platform::glib::post;

// Runs whatever is ready on the context, without blocking.
void drain(GMainContext* context) {
  // An iteration returns TRUE if it dispatched something, so the loop ends once nothing is ready.
  while (g_main_context_iteration(context, FALSE)) {
  }
}

TEST(GlibPost, QueuesEvenOnTheThreadThatRunsTheContext) {
  GMainContextPtr context(g_main_context_new());
  // With the context owned by this thread, g_main_context_invoke would call the function at once;
  // post must queue it even so.
  ASSERT_TRUE(g_main_context_acquire(context.get()));
  std::vector<int> ran;
  post(context.get(), [&] { ran.push_back(1); });
  post(context.get(), [&] { ran.push_back(2); });
  EXPECT_TRUE(ran.empty()) << "posting ran the work inline";
  drain(context.get());
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  g_main_context_release(context.get());
}

TEST(GlibPost, WorkFromAnotherThreadRunsOnTheContextsThread) {
  GMainContextPtr context(g_main_context_new());
  std::thread::id ran_on;
  std::thread([&] { post(context.get(), [&] { ran_on = std::this_thread::get_id(); }); }).join();
  // A default id stands for no thread, so the work has not run although the posting thread has
  // ended.
  EXPECT_EQ(ran_on, std::thread::id());
  drain(context.get());
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(GlibPost, WorkThatNeverRunsIsReleasedWithTheContext) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  {
    GMainContextPtr context(g_main_context_new());
    // The queued work now holds the only strong reference, so the watch expires only when the work
    // itself is destroyed, here with the context.
    post(context.get(), [token = std::move(token)] {});
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

TEST(GlibPost, WorkThatThrowsIsReportedAndTheLoopGoesOn) {
  GMainContextPtr context(g_main_context_new());
  bool after = false;
  post(
      context.get(), [] { throw std::runtime_error("broken"); }, "the area");
  post(context.get(), [&] { after = true; });
  ::testing::internal::CaptureStderr();
  drain(context.get());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[kelmo] the area: broken\n");
  EXPECT_TRUE(after);
}

TEST(Guarded, ReturnsTheFallbackAndSaysWhatWentWrong) {
  struct Case {
    std::function<int()> fn;
    int expected;
    std::string printed;
  };
  // A thrown int is no std::exception and carries no text, so its report says "unknown error"
  // instead.
  const std::vector<Case> cases = {
      {[] { return 7; }, 7, ""},
      {[]() -> int { throw std::runtime_error("no such thing"); }, -1,
       "[kelmo] tray: no such thing\n"},
      {[]() -> int { throw 42; }, -1, "[kelmo] tray: unknown error\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    const int got = kelmo::platform::guarded("tray", c.fn, -1);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.printed);
  }
}

TEST(GlibHandles, ErrorTextKeepsTheLibrarysMessage) {
  kelmo::platform::glib::GErrorPtr error(
      g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "disk on fire"));
  EXPECT_EQ(kelmo::platform::glib::error_text(error.get()), "disk on fire");
  EXPECT_EQ(kelmo::platform::glib::error_text(nullptr), "unknown error");
  EXPECT_EQ(kelmo::platform::glib::error_text(nullptr, "no answer"), "no answer");
}

}  // namespace
