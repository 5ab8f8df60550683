// The window-state manager on real GTK windows under a private X server.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "platform/window_state/state_file.hpp"
#include "platform/window_state/window_state.hpp"
#include "support/main_loop.hpp"
#include "support/session.hpp"

namespace ws = kelmo::platform::window_state;
using kelmo::testing::TempDir;
using kelmo::testing::XServer;

namespace {

// Checks that window geometry survives from one run to the next, by writing or reading the state
// file on one side and a real GTK window on the other. An environment starts one X server and
// initialises GTK for all tests. Each test has its own temporary folder, and any manager made in
// it uses the same file, so a second manager stands for a restart. A window is tracked before it
// is shown, since restoring has to beat the initial size and centring, and the main loop is pumped
// before geometry is compared.
std::optional<XServer> g_x;
bool g_gtk = false;

class GtkEnvironment : public ::testing::Environment {
 public:
  // Sets the display before initialising GTK, which opens it in that call. If the server did not
  // start, g_gtk stays false and the fixture reports it.
  void SetUp() override {
    g_x = XServer::start();
    if (!g_x) return;
    ::setenv("DISPLAY", g_x->display.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    // No accessibility bus: it would autolaunch a session bus on the private display.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    g_gtk = gtk_init_check(nullptr, nullptr);
  }
  void TearDown() override { g_x.reset(); }
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new GtkEnvironment);

using kelmo::testing::pump_for;
using kelmo::testing::pump_until;

struct Geometry {
  int x, y, width, height;
  bool operator==(const Geometry&) const = default;
};

// Prints size first, then position, unlike the field order: {100, 120, 640, 480} reads
// 640x480+100+120 in a failure message.
std::ostream& operator<<(std::ostream& os, const Geometry& g) {
  return os << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

Geometry geometry_of(GtkWindow* w) {
  Geometry g{};
  gtk_window_get_position(w, &g.x, &g.y);
  gtk_window_get_size(w, &g.width, &g.height);
  return g;
}

class WindowStateGtk : public ::testing::Test {
 protected:
  void SetUp() override {
    KELMO_REQUIRE_TOOLS("Xvfb");
    ASSERT_TRUE(g_gtk) << "Xvfb did not start, or GTK could not open its display";
    // The "cfg" folder does not exist yet. save() creates it; tests that begin without a file rely
    // on the manager to do so.
    file_ = dir_.path() / "cfg" / ws::kStateFileName;
  }
  // Destroys every window the test made while manager_ still exists; the pump then handles the
  // events this leaves behind.
  void TearDown() override {
    for (GtkWidget* w : windows_) gtk_widget_destroy(w);
    pump_for(std::chrono::milliseconds(20));
  }

  // A window as the application builds it: 1280 × 820, centred, not yet shown.
  GtkWindow* new_window() {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(w), 1280, 820);
    gtk_window_set_position(GTK_WINDOW(w), GTK_WIN_POS_CENTER);
    windows_.push_back(w);
    return GTK_WINDOW(w);
  }

  // The 100 ms is the delay before changed geometry is written; the 300 ms pumps in the maximize
  // test are chosen to outlast it.
  std::unique_ptr<ws::WindowStateManager> manager() {
    return std::make_unique<ws::WindowStateManager>(
        ws::Options{"chat.kelmo.test", file_, std::chrono::milliseconds(100)});
  }

  // A window restored from this file content (none: no file), tracked and shown.
  GtkWindow* started_with(const std::optional<std::string>& json) {
    if (json) save(*json);
    manager_ = manager();
    GtkWindow* w = new_window();
    manager_->track("main", w);
    show_and_wait(w);
    return w;
  }

  // The stream is a temporary, so the file is closed and complete by the end of the statement,
  // before a manager reads it.
  void save(const std::string& json) {
    std::filesystem::create_directories(file_.parent_path());
    std::ofstream(file_) << json;
  }

  // Being mapped does not mean the geometry has settled, hence the extra 50 ms for events that
  // follow. A failed assertion leaves this helper but does not stop the calling test.
  static void show_and_wait(GtkWindow* w) {
    gtk_widget_show(GTK_WIDGET(w));
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w)); }));
    pump_for(std::chrono::milliseconds(50));
  }

  // Declared first and so destroyed last: the folder is still there while manager_ is being
  // destroyed.
  TempDir dir_;
  std::filesystem::path file_;
  std::unique_ptr<ws::WindowStateManager> manager_;
  std::vector<GtkWidget*> windows_;
};

TEST_F(WindowStateGtk, SavedGeometryReplacesInitialSizeAndCentring) {
  GtkWindow* w = started_with(R"({"main":{"width":640,"height":480,"x":100,"y":120,"decorated":true}})");
  EXPECT_EQ(geometry_of(w), (Geometry{100, 120, 640, 480}));
}

TEST_F(WindowStateGtk, WindowSavedHiddenStillStartsVisible) {
  // The user quit from the tray while the window was hidden.
  GtkWindow* w = started_with(R"({"main":{"width":640,"height":480,"x":100,"y":120,"visible":false}})");
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(w)));
  EXPECT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(w)));
}

TEST_F(WindowStateGtk, PositionOffEveryMonitorFallsBackToCentring) {
  GtkWindow* w = started_with(R"({"main":{"width":640,"height":480,"x":20000,"y":15000}})");
  // The X server's one screen is 1280 × 1024: centred means (320, 272).
  EXPECT_EQ(geometry_of(w), (Geometry{(1280 - 640) / 2, (1024 - 480) / 2, 640, 480}));
}

TEST_F(WindowStateGtk, UnusableFileLeavesTheWindowAsBuilt) {
  // Broken in several ways at once: a negative width, a text for the height and no closing braces.
  // None of it may reach the window.
  GtkWindow* w = started_with("{\"main\":{\"width\":-3,\"height\":\"x\"");
  EXPECT_EQ(geometry_of(w).width, 1280);
  EXPECT_EQ(geometry_of(w).height, 820);
}

TEST_F(WindowStateGtk, HidingSavesTheStateWithVisibleFalse) {
  GtkWindow* w = started_with(std::nullopt);
  gtk_window_resize(w, 700, 500);
  gtk_window_move(w, 30, 40);
  // The resize and move are requests that the X server confirms later; hiding before that could
  // save the old geometry.
  ASSERT_TRUE(pump_until([&] { return geometry_of(w) == Geometry{30, 40, 700, 500}; })) << geometry_of(w);
  gtk_widget_hide(GTK_WIDGET(w));
  // Read with no pumping after the hide, so the hide itself has to write the file and not leave it
  // to the delayed save.
  auto saved = ws::read_state_file(file_);
  ASSERT_TRUE(saved.count("main"));
  const auto& r = saved["main"];
  EXPECT_EQ(r.visible, false);
  EXPECT_EQ(r.size, (ws::Size{700, 500}));
  EXPECT_EQ(r.position, (ws::Point{30, 40}));
  EXPECT_EQ(r.maximized, false);
  EXPECT_EQ(r.fullscreen, false);
  EXPECT_EQ(r.decorated, true);
}

TEST_F(WindowStateGtk, GeometryChangeIsSavedOnceItSettles) {
  GtkWindow* w = started_with(std::nullopt);
  gtk_window_resize(w, 720, 540);
  // Nothing is hidden and save_all is not called, so the delayed save is what has to produce this
  // file while the loop runs.
  EXPECT_TRUE(pump_until([&] {
    auto saved = ws::read_state_file(file_);
    return saved.count("main") && saved["main"].size == ws::Size{720, 540} && saved["main"].visible == true;
  }));
}

TEST_F(WindowStateGtk, SaveAllWritesEveryWindowAndKeepsOtherLabels) {
  // No window is tracked under "settings", so its entry has to be carried over from the old file
  // when the new one is written.
  save(R"({"settings":{"width":300,"height":200}})");
  auto m = manager();
  GtkWindow* a = new_window();
  GtkWindow* b = new_window();
  m->track("main", a);
  m->track("second", b);
  show_and_wait(a);
  show_and_wait(b);
  gtk_widget_set_visible(GTK_WIDGET(b), FALSE);
  ASSERT_TRUE(m->save_all());
  auto saved = ws::read_state_file(file_);
  EXPECT_EQ(saved["main"].visible, true);
  EXPECT_EQ(saved["second"].visible, false);
  EXPECT_EQ(saved["settings"].size, (ws::Size{300, 200}));
}

// The inner block ends the first manager before the second is made, so the second can learn the
// geometry only from the file. The new window is built with the default size and decorations,
// which makes the restored values stand out.
TEST_F(WindowStateGtk, RestartRestoresWhatTheLastRunSaved) {
  {
    auto m = manager();
    GtkWindow* w = new_window();
    m->track("main", w);
    show_and_wait(w);
    gtk_window_set_decorated(w, FALSE);
    gtk_window_resize(w, 500, 600);
    gtk_window_move(w, 50, 60);
    ASSERT_TRUE(pump_until([&] { return geometry_of(w) == Geometry{50, 60, 500, 600}; })) << geometry_of(w);
    ASSERT_TRUE(m->save_all());
  }
  auto m = manager();
  GtkWindow* w = new_window();
  m->track("main", w);
  show_and_wait(w);
  EXPECT_EQ(geometry_of(w), (Geometry{50, 60, 500, 600}));
  EXPECT_FALSE(gtk_window_get_decorated(w));
}

// Maximizing needs a window manager; openbox runs for this test only.
TEST_F(WindowStateGtk, MaximizedWindowKeepsItsNormalGeometryAcrossARestart) {
  KELMO_REQUIRE_TOOLS("openbox");
  auto wm = kelmo::testing::Child::spawn({"openbox", "--sm-disable"});
  ASSERT_TRUE(wm);
  // Managed: the window manager has put its frame around the window.
  auto framed = [](GtkWindow* w) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    GdkRectangle frame{};
    if (gdk) gdk_window_get_frame_extents(gdk, &frame);
    return gdk && frame.width > gdk_window_get_width(gdk);
  };
  // Ready once it frames a window; one mapped while it was still starting is mapped again.
  {
    GtkWidget* probe = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    bool ready = false;
    // Up to 20 tries of 500 ms, about ten seconds in all. Hiding between tries makes the next show
    // a new map request, which the window manager can pick up once it is running.
    for (int i = 0; i < 20 && !ready; ++i) {
      gtk_widget_show(probe);
      ready = pump_until([&] { return framed(GTK_WINDOW(probe)); }, std::chrono::milliseconds(500));
      if (!ready) gtk_widget_hide(probe);
    }
    gtk_widget_destroy(probe);
    ASSERT_TRUE(ready) << "openbox did not manage windows";
  }
  {
    auto m = manager();
    GtkWindow* w = new_window();
    m->track("main", w);
    show_and_wait(w);
    ASSERT_TRUE(pump_until([&] { return framed(w); }));
    gtk_window_resize(w, 600, 400);
    ASSERT_TRUE(pump_until([&] {
      auto g = geometry_of(w);
      return g.width == 600 && g.height == 400;
    })) << geometry_of(w);
    // Gives the manager time to record 600 × 400 as the normal size before the maximized size
    // replaces it on screen.
    pump_for(std::chrono::milliseconds(300));  // past the debounce: settled
    gtk_window_maximize(w);
    ASSERT_TRUE(pump_until([&] { return gtk_window_is_maximized(w) != FALSE; }));
    pump_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(m->save_all());
    auto saved = ws::read_state_file(file_);
    EXPECT_EQ(saved["main"].maximized, true);
    // The saved size must be the one from before maximizing, or a restart would have nothing
    // sensible to go back to.
    EXPECT_EQ(saved["main"].size, (ws::Size{600, 400}));
  }
  auto m = manager();
  GtkWindow* w = new_window();
  m->track("main", w);
  show_and_wait(w);
  ASSERT_TRUE(pump_until([&] { return gtk_window_is_maximized(w) != FALSE; }));
  // The restored window starts maximized; leaving that state shows whether the normal size was
  // restored with it.
  gtk_window_unmaximize(w);
  EXPECT_TRUE(pump_until([&] {
    auto g = geometry_of(w);
    return !gtk_window_is_maximized(w) && g.width == 600 && g.height == 400;
  })) << geometry_of(w);
  // Done here while openbox and the second manager still exist, as both are locals that end before
  // TearDown. Clearing the list keeps TearDown from destroying the windows a second time.
  for (GtkWidget* x : windows_) gtk_widget_destroy(x);
  windows_.clear();
  pump_for(std::chrono::milliseconds(50));
}

}  // namespace
