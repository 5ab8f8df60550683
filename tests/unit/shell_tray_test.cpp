/*
 * Sends menu ids and icon events to the tray handlers and reads back what they did to a FakeApp.
 * The handlers reach the window through the handle, and the fake records window calls and exit
 * codes instead of carrying them out. The update tests first register the state objects that hold
 * the menu item or the pending update. Results are read without run_pending(), so work that a
 * handler left in the dispatch queue would not be seen. QUITTING outlives each FakeApp, which is
 * why the fixtures reset it.
 */
#include <gtest/gtest.h>

#include "lib/shell.hpp"
#include "lib/tray.hpp"
#include "platform/tray/tray.hpp"
#include "support/fake_app.hpp"
#include "updates/pending.hpp"

namespace {

using kelmo::platform::tray::ButtonState;
using kelmo::platform::tray::IconEvent;
using kelmo::platform::tray::MenuItem;
using kelmo::platform::tray::MouseButton;
using Calls = std::vector<std::string>;

// Whole lists are compared, so the order counts too: unminimize first, focus last.
const Calls kShown = {"unminimize", "show", "focus"};

// QUITTING is process-wide: every test starts and ends with it clear, in whatever order they run.
class QuittingClear : public ::testing::Test {
 protected:
  void SetUp() override { kelmo_lib::QUITTING = false; }
  void TearDown() override { kelmo_lib::QUITTING = false; }
};
// GoogleTest wants one fixture class per suite name, so these empty classes give three suites the
// same reset.
class TrayMenu : public QuittingClear {};
class TrayIcon : public QuittingClear {};
class TrayUpdateItem : public QuittingClear {};

TEST_F(TrayMenu, OpenShowsTheWindowUnminimisedAndFocused) {
  kelmo::testing::FakeApp app;
  kelmo_lib::on_tray_menu_event(app.handle, "open");
  EXPECT_EQ(app.backend->main()->calls(), kShown);
}

TEST_F(TrayMenu, ReloadReloadsThePageThenShowsTheWindow) {
  kelmo::testing::FakeApp app;
  kelmo_lib::on_tray_menu_event(app.handle, "reload");
  // RecordingWindow stores a script as "eval:" plus its text. The reload must come before the
  // calls that show the window.
  Calls expected = {"eval:location.reload()"};
  expected.insert(expected.end(), kShown.begin(), kShown.end());
  EXPECT_EQ(app.backend->main()->calls(), expected);
}

TEST_F(TrayMenu, WithoutTheWindowOpenReloadAndIconClickDoNothing) {
  kelmo::testing::FakeApp app;
  // The backend now returns null for "main", while main() still gives the recorder, whose empty
  // list shows that no call got through.
  app.backend->set_main_open(false);
  kelmo_lib::on_tray_menu_event(app.handle, "open");
  kelmo_lib::on_tray_menu_event(app.handle, "reload");
  kelmo_lib::on_tray_icon_event(app.handle, IconEvent{MouseButton::Left, ButtonState::Up});
  EXPECT_TRUE(app.backend->main()->calls().empty());
}

TEST_F(TrayMenu, UnknownIdsAreIgnored) {
  kelmo::testing::FakeApp app;
  // Ids match exactly: "Open" and "QUIT" differ from working ids only in case.
  for (const char* id : {"", "Open", "QUIT", "tray", "separator"}) kelmo_lib::on_tray_menu_event(app.handle, id);
  EXPECT_TRUE(app.backend->main()->calls().empty());
  EXPECT_TRUE(app.backend->exits().empty());
  EXPECT_FALSE(kelmo_lib::QUITTING.load());
}

TEST_F(TrayIcon, OnlyALeftReleaseShowsTheWindow) {
  kelmo::testing::FakeApp app;
  // Each event differs from a left release in either the button or the state.
  for (auto event : {IconEvent{MouseButton::Left, ButtonState::Down}, IconEvent{MouseButton::Right, ButtonState::Up},
                     IconEvent{MouseButton::Middle, ButtonState::Up}})
    kelmo_lib::on_tray_icon_event(app.handle, event);
  EXPECT_TRUE(app.backend->main()->calls().empty());
  kelmo_lib::on_tray_icon_event(app.handle, IconEvent{MouseButton::Left, ButtonState::Up});
  EXPECT_EQ(app.backend->main()->calls(), kShown);
}

TEST_F(TrayUpdateItem, RelabelledAndEnabledWithTheLastVersion) {
  kelmo::testing::FakeApp app;
  app.backend->states().manage(std::make_shared<kelmo_lib::TrayItems>());
  kelmo_lib::set_tray_update_ready(app.handle, "0.5.0");  // nothing stored yet: no change, no crash
  auto item = MenuItem::create("update", "Kelmo is up to date", false);
  // The test keeps its own reference to the stored item and sees the changes made through the
  // state. The item starts disabled, so being enabled later must come from the handler.
  app.handle.state<kelmo_lib::TrayItems>().update = item;
  kelmo_lib::set_tray_update_ready(app.handle, "0.5.0");
  kelmo_lib::set_tray_update_ready(app.handle, "0.6.1");
  EXPECT_EQ(item->text(), "Restart to update (0.6.1)");
  EXPECT_TRUE(item->enabled());
}

TEST_F(TrayUpdateItem, WithAnUpdatePendingItInstallsAndPrintsAnInstallError) {
  kelmo::testing::FakeApp app;
  app.backend->states().manage(std::make_shared<kelmo_lib::updates::Pending>());
  // A default update is enough to fill the optional and send the handler down the install path.
  app.handle.state<kelmo_lib::updates::Pending>().update = kelmo_lib::updates::PendingUpdate{};
  ::testing::internal::CaptureStderr();
  // No updater settings here: the install fails before it touches anything.
  kelmo_lib::on_tray_menu_event(app.handle, "update");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[kelmo] update: ")) << err;
  EXPECT_TRUE(err.ends_with("\n")) << err;
  // The prefix and newline take 17 characters, so anything longer proves that the error text
  // between them is not empty.
  EXPECT_GT(err.size(), std::string("[kelmo] update: \n").size());
  // The pending update is used up even though the install failed, and the application neither
  // exits nor starts quitting.
  EXPECT_FALSE(app.handle.state<kelmo_lib::updates::Pending>().update.has_value());
  EXPECT_TRUE(app.backend->exits().empty());
  EXPECT_FALSE(kelmo_lib::QUITTING.load());
}

TEST_F(TrayMenu, QuitSetsQuittingThenAsksToExitWithZero) {
  kelmo::testing::FakeApp app;
  EXPECT_FALSE(kelmo_lib::QUITTING.load());
  kelmo::platform::app::WindowEvent close(kelmo::platform::app::WindowEventKind::CloseRequested);
  // Before quitting, a close request is cancelled and the window is only hidden.
  kelmo_lib::handle_close_requested(app.handle, "main", close);
  EXPECT_TRUE(close.close_prevented());
  EXPECT_EQ(app.backend->main()->calls(), Calls{"hide"});

  kelmo_lib::on_tray_menu_event(app.handle, "quit");
  EXPECT_TRUE(kelmo_lib::QUITTING.load());
  EXPECT_EQ(app.backend->exits(), std::vector<int>{0});
  // A new event is needed because the first is already marked as prevented. With QUITTING set the
  // close must go through, or quitting would just hide the window again.
  kelmo::platform::app::WindowEvent after(kelmo::platform::app::WindowEventKind::CloseRequested);
  kelmo_lib::handle_close_requested(app.handle, "main", after);
  EXPECT_FALSE(after.close_prevented());
}

}  // namespace
