/*
 * Checks that work handed to an application handle is queued for the main loop and runs there in
 * order, whichever thread dispatched it. The fixture builds a fresh application for each test once
 * the desktop is ready. The tests first check that nothing has run, then pump the loop until the
 * work has.
 */
#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "platform/app/app.hpp"
#include "support/desktop.hpp"
#include "support/main_loop.hpp"

namespace {

using kelmo::platform::app::App;
using kelmo::platform::app::AppHandle;
using kelmo::platform::app::Builder;
using kelmo::testing::pump_until;

// GoogleTest owns the environment and sets it up before the first test; SetUp then asks whether
// that worked.
const auto* const g_desktop = ::testing::AddGlobalTestEnvironment(new kelmo::testing::Desktop);

class AppDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kelmo::testing::Desktop::ready());
    auto built = Builder().build({"chat.kelmo.AppTest", "kelmo-app-test"});
    ASSERT_TRUE(built) << built.error();
    app_.emplace(std::move(*built));
    handle_ = app_->handle();
  }

  std::optional<App> app_;
  AppHandle handle_;
};

TEST_F(AppDispatch, QueuesWorkOnTheMainLoopInOrderNeverInline) {
  std::vector<int> ran;
  handle_.dispatch([&] { ran.push_back(1); });
  handle_.dispatch([&] {
    ran.push_back(2);
    // Work dispatched from running work waits for a later turn, too.
    handle_.dispatch([&] { ran.push_back(4); });
    ran.push_back(3);
  });
  EXPECT_TRUE(ran.empty()) << "dispatch ran the work inline";
  EXPECT_TRUE(pump_until([&] { return ran.size() == 4; }));
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(AppDispatch, WorkFromAWorkerRunsOnTheMainThread) {
  const auto main_thread = std::this_thread::get_id();
  std::optional<std::thread::id> ran_on;
  std::thread([&] { handle_.dispatch([&] { ran_on = std::this_thread::get_id(); }); }).join();
  // The worker has been joined and the loop has not turned yet, so the work must still be queued.
  EXPECT_FALSE(ran_on);
  ASSERT_TRUE(pump_until([&] { return ran_on.has_value(); }));
  EXPECT_EQ(*ran_on, main_thread);
}

}  // namespace
