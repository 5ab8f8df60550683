// The X11 capturer against a real X server (Xvfb, one 2560×1440 screen cut into two RandR
// monitors) managed by openbox, with real client windows.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/x11_desktop.hpp"
#include "platform/capture/backends.hpp"
#include "platform/capture/capturer.hpp"

namespace kelmo::testing::x11 {
namespace {

using kelmo::platform::capture::CaptureOptions;
using kelmo::platform::capture::Capturer;
using kelmo::platform::capture::CaptureResult;
using kelmo::platform::capture::create_x11_capturer;
using kelmo::platform::capture::Kind;
using kelmo::platform::capture::Source;
using Status = CaptureResult::Status;

// Colours are 0xRRGGBB, the form Grab::rgb() returns. Red, blue and green change when their first
// and last bytes are swapped, so a wrong channel order shows up.
constexpr uint32_t kRed = 0xE01010, kBlue = 0x1030D0, kGreen = 0x20B040, kGrey = 0x808080;

// What one pump gave, copied out of the callback.
struct Grab {
  // A Grab that was never filled must not pass for a frame, so the default is an error.
  Status status = Status::ErrorTemporary;
  int32_t width = 0, height = 0, stride = 0;
  std::vector<uint8_t> bytes;
  std::string message;

  // Frame bytes are blue, green, red, so 10 10 E0 reads as 0xE01010. Nothing checks the range: the
  // Grab must hold a frame and the pixel must lie inside it.
  uint32_t rgb(int32_t x, int32_t y) const {
    const uint8_t* p = bytes.data() + size_t(y) * stride + size_t(x) * 4;
    return uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
  }
  // Pixels that differ from the colour: their count and bounding box.
  struct Box {
    int count = 0;
    // The limits start inverted so that the first differing pixel sets all four. While count is 0
    // they mean nothing, so callers look at count first.
    int32_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = -1, y1 = -1;
  };
  // Within the rectangle (x0, y0, w, h) of the frame, or all of it.
  Box other_than(uint32_t colour, int32_t x0 = 0, int32_t y0 = 0, int32_t w = -1,
                 int32_t h = -1) const {
    Box b;
    // A negative width selects the whole frame and replaces the height too. The start point is
    // kept, so it must then be 0, 0.
    if (w < 0) w = width, h = height;
    for (int32_t y = y0; y < y0 + h; ++y) {
      for (int32_t x = x0; x < x0 + w; ++x) {
        if (rgb(x, y) == colour) continue;
        ++b.count;
        b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y);
        b.x1 = std::max(b.x1, x), b.y1 = std::max(b.y1, y);
      }
    }
    return b;
  }
};

// A started capture of one source, pumped by the test.
class Capture {
 public:
  // The capturer may be null when the server lacks what the kind needs. Tests check the bool
  // conversion before they call anything else.
  Capture(Kind kind, bool cursor = false) : capturer_(create_x11_capturer(kind, {cursor})) {}
  explicit operator bool() const { return capturer_ != nullptr; }
  Capturer& capturer() { return *capturer_; }

  // The source is selected before the capture starts, and a refused id starts nothing. The
  // callback holds this, so a started Capture must stay where it is and not be moved.
  bool start(uint64_t id) {
    if (!capturer_->select_source(id)) return false;
    capturer_->start([this](const CaptureResult& r) {
      Grab g;
      g.status = r.status;
      g.message = r.message;
      if (r.status == Status::Success) {
        g.width = r.frame.width, g.height = r.frame.height, g.stride = r.frame.stride;
        // The pixels are copied so that a test can look at them after the callback has returned,
        // without relying on the capturer's own buffer.
        g.bytes.assign(r.frame.data, r.frame.data + r.frame.size);
      }
      last_ = std::move(g);
    });
    return true;
  }

  // One pump; the callback must have been called during it.
  Grab pump() {
    // Cleared first, so that a value afterwards proves the callback ran during this very call and
    // is not left from an earlier pump. If it did not run, the test is marked failed and goes on
    // with a default Grab, which is a temporary error.
    last_.reset();
    capturer_->capture_frame();
    EXPECT_TRUE(last_.has_value()) << "the callback was not called during capture_frame()";
    return last_.value_or(Grab{});
  }

  // Pumps until a result satisfies done (X is asynchronous: the window manager acts in its own
  // time); the last result.
  Grab pump_until(const std::function<bool(const Grab&)>& done) {
    Grab g;
    // After five seconds the last result is returned even if it does not satisfy done, so callers
    // must check it again.
    wait_until([&] { return done(g = pump()); }, std::chrono::seconds(5));
    return g;
  }

 private:
  std::unique_ptr<Capturer> capturer_;
  std::optional<Grab> last_;
};

bool is_frame(const Grab& g) { return g.status == Status::Success; }

// Takes the first exact match. When there is none the test fails, but it goes on with id 0.
uint64_t id_titled(const std::vector<Source>& sources, const std::string& title) {
  for (const auto& s : sources) {
    if (s.title == title) return s.id;
  }
  ADD_FAILURE() << "no source titled " << title;
  return 0;
}

// All tests of this fixture share one server, and each gets its own client connection. A failed
// setup is kept as text, so that every test reports the reason instead of running without a
// display.
class CaptureX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto tool = missing_tool({"xrandr", "xdotool"}); !tool.empty()) {
      setup_error_ = new std::string(tool + " is not installed (needed to test X11 capture)");
      return;
    }
    std::string why;
    // Composite is switched on explicitly because window capture depends on it, as the server
    // without it in WhatEachServerOffers shows.
    auto d = Desktop::start("2560x1440x24", why, true, {"+extension", "Composite"});
    if (!d) {
      setup_error_ = new std::string(why);
      return;
    }
    desktop_ = new Desktop(std::move(*d));
    ::setenv("DISPLAY", desktop_->display.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }

  void SetUp() override {
    // This returns before display() is reached, which would dereference the null desktop_.
    if (setup_error_) GTEST_FAIL() << *setup_error_;
    ASSERT_TRUE(split_screen()) << "xrandr could not cut the screen into two monitors";
    client_ = std::make_unique<Client>(display());
    ASSERT_TRUE(client_->ok());
  }

  static const std::string& display() { return desktop_->display; }

  // LEFT and RIGHT, 1280×1440 each, side by side (set again for each test: one test changes it).
  static bool split_screen() {
    // The results are ignored, since before the first split there is no such monitor to delete.
    xrandr({"--delmonitor", "LEFT"});
    xrandr({"--delmonitor", "RIGHT"});
    // The geometry is width in pixels/millimetres, then height likewise, then the offset, so RIGHT
    // starts at x = 1280 where LEFT ends. LEFT takes the server's output "screen", and RIGHT is a
    // monitor without an output.
    return xrandr({"--setmonitor", "LEFT", "1280/300x1440/340+0+0", "screen"}) == 0 &&
           xrandr({"--setmonitor", "RIGHT", "1280/300x1440/340+1280+0", "none"}) == 0;
  }
  static int xrandr(std::vector<std::string> args) {
    args.insert(args.begin(), "xrandr");
    return run(args, display());
  }

  Client& x() { return *client_; }

  static inline Desktop* desktop_ = nullptr;
  static inline std::string* setup_error_ = nullptr;
  std::unique_ptr<Client> client_;
};

TEST_F(CaptureX11, ScreensAreTheActiveMonitorsWithStableIds) {
  Capture first(Kind::Screen);
  ASSERT_TRUE(first);
  auto sources = first.capturer().sources();
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].title, "LEFT");
  EXPECT_EQ(sources[1].title, "RIGHT");
  EXPECT_NE(sources[0].id, sources[1].id);

  // A capturer made later, after windows came and went, gives the same ids.
  auto w = x().create(10, 10, 50, 50, kGrey, "passing by");
  // The window is created and destroyed between the two listings so that ids which depend on what
  // else the server has handed out in the meantime would differ.
  x().destroy(w);
  Capture second(Kind::Screen);
  ASSERT_TRUE(second);
  auto again = second.capturer().sources();
  ASSERT_EQ(again.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(again[i].id, sources[i].id);
    // An id from one capturer must be usable in another, so a remembered choice still works later.
    EXPECT_TRUE(second.capturer().select_source(sources[i].id));
  }
}

TEST_F(CaptureX11, ScreenFramesShowWhatIsPaintedOnTheirMonitor) {
  // Windows that no window manager sees paint each monitor one colour.
  x().create(0, 0, 1280, 1440, kRed, std::nullopt, std::nullopt, "STRING", true);
  x().create(1280, 0, 1280, 1440, kBlue, std::nullopt, std::nullopt, "STRING", true);
  // Each monitor has its own colour, so a capture that ignored the offset of RIGHT would come out
  // red instead of blue.
  const std::map<std::string, uint32_t> colours = {{"LEFT", kRed}, {"RIGHT", kBlue}};
  for (const auto& [title, colour] : colours) {
    SCOPED_TRACE(title);
    Capture capture(Kind::Screen);
    ASSERT_TRUE(capture.start(id_titled(capture.capturer().sources(), title)));
    Grab g = capture.pump();
    ASSERT_TRUE(is_frame(g)) << g.message;
    EXPECT_EQ(g.width, 1280);
    EXPECT_EQ(g.height, 1440);
    EXPECT_EQ(g.stride, 1280 * 4);
    EXPECT_EQ(g.bytes.size(), size_t(1280) * 4 * 1440);
    // A single pixel from the neighbouring monitor, the background or a window frame would be
    // counted here.
    EXPECT_EQ(g.other_than(colour).count, 0);
  }
}

TEST_F(CaptureX11, ScreenCaptureFollowsTheMonitorLayout) {
  Capture capture(Kind::Screen);
  ASSERT_TRUE(capture.start(id_titled(capture.capturer().sources(), "RIGHT")));
  ASSERT_TRUE(is_frame(capture.pump()));

  // No pump runs between removing the monitor and adding it again under the same name, so the
  // capture meets only the new geometry. The next pump must already have the new size, without
  // another select or start.
  ASSERT_EQ(xrandr({"--delmonitor", "RIGHT"}), 0);
  ASSERT_EQ(xrandr({"--setmonitor", "RIGHT", "640/100x480/100+1600+200", "none"}), 0);
  Grab moved = capture.pump();
  ASSERT_TRUE(is_frame(moved)) << moved.message;
  EXPECT_EQ(moved.width, 640);
  EXPECT_EQ(moved.height, 480);

  // Now the name stays gone, and the capture must end rather than wait for the monitor to return.
  ASSERT_EQ(xrandr({"--delmonitor", "RIGHT"}), 0);
  EXPECT_EQ(capture.pump().status, Status::ErrorPermanent);
}

TEST_F(CaptureX11, WindowsAreTheClientListInOrderWithUtf8Titles) {
  struct Case {
    std::optional<std::string> net_name, wm_name;
    std::string wm_type, title;
  };
  // The _NET_WM_NAME text wins over WM_NAME. WM_NAME of type STRING is Latin-1, so byte E9 becomes
  // é, while UTF8_STRING is taken as it is. In the broken title FF and the unfinished C3 each
  // become one replacement character, EF BF BD. A window with neither property is still listed,
  // with an empty title.
  const std::vector<Case> cases = {
      {"Grüße ✓", "ignored", "STRING", "Grüße ✓"},
      {std::nullopt, "Caf\xE9 na\xEFve \xA9", "STRING", "Café naïve ©"},  // Latin-1
      {std::nullopt, "Ünïcødé", "UTF8_STRING", "Ünïcødé"},
      {"bad \xFF\xC3 end", std::nullopt, "STRING", "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
      {std::nullopt, std::nullopt, "STRING", ""},
  };
  std::vector<xcb_window_t> windows;
  for (size_t i = 0; i < cases.size(); ++i) {
    windows.push_back(x().create(int16_t(40 * i), 40, 120, 90, kGrey, cases[i].net_name,
                                 cases[i].wm_name, cases[i].wm_type));
  }
  Capture capture(Kind::Window);
  ASSERT_TRUE(capture);
  std::vector<Source> ours;
  for (const auto& s : capture.capturer().sources()) {
    // Windows that the test did not create are passed over. The order of the list is kept, because
    // the positions are compared below.
    if (std::find(windows.begin(), windows.end(), s.id) != windows.end()) ours.push_back(s);
  }
  ASSERT_EQ(ours.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    // A window source's id is its X window id, which lets other tests pass the window straight to
    // start().
    EXPECT_EQ(ours[i].id, windows[i]) << "position " << i;
    EXPECT_EQ(ours[i].title, cases[i].title) << "position " << i;
  }
}

TEST_F(CaptureX11, CoveredAndOffScreenWindowsComeOutWhole) {
  struct Case {
    const char* name;
    int16_t x, y;
    bool covered;
  };
  for (const Case& c : {Case{"covered", 300, 300, true}, Case{"off screen", -150, 1300, false}}) {
    SCOPED_TRACE(c.name);
    Client client(display());
    auto w = client.create(c.x, c.y, 400, 300, kGreen, c.name);
    // For the window at 300, 300 the cover spans 250 to 850 across and 220 to 720 down. That hides
    // all of its 400 × 300 pixels and leaves a margin for the frame the window manager adds.
    if (c.covered) client.create(c.x - 50, c.y - 80, 600, 500, kBlue, "on top");
    if (!c.covered) {
      std::pair<int32_t, int32_t> at;
      // The window manager may place a window elsewhere than asked, so the test waits until it
      // really crosses the left and bottom edges: 1300 + 300 is past 1440. Otherwise a fully
      // visible window would pass without proving anything.
      ASSERT_TRUE(wait_until([&] {
        at = client.origin(w);
        return at.first < 0 && at.second + 300 > 1440;
      })) << "placed at "
          << at.first << "," << at.second;
    }

    Capture capture(Kind::Window);
    ASSERT_TRUE(capture.start(w));
    // The first pumps may come before the window is shown, so errors are passed over until a frame
    // arrives.
    Grab g = capture.pump_until(is_frame);
    ASSERT_TRUE(is_frame(g)) << g.message;
    EXPECT_EQ(g.width, 400);
    EXPECT_EQ(g.height, 300);
    EXPECT_EQ(g.other_than(kGreen).count, 0);
  }
}

TEST_F(CaptureX11, FramesFollowAResizedWindow) {
  auto w = x().create(100, 100, 320, 240, kGreen, "resized");
  Capture capture(Kind::Window);
  ASSERT_TRUE(capture.start(w));
  Grab before = capture.pump_until(is_frame);
  ASSERT_EQ(before.width, 320);

  x().configure(w, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, {801, 457});
  // Frames of the old size may still come first, so the wait is for the new width and not just for
  // a frame. The odd width 801 also checks that rows stay packed, at 3204 bytes.
  Grab after = capture.pump_until([](const Grab& g) { return is_frame(g) && g.width == 801; });
  ASSERT_TRUE(is_frame(after)) << after.message;
  EXPECT_EQ(after.height, 457);
  EXPECT_EQ(after.stride, 801 * 4);
  EXPECT_EQ(after.other_than(kGreen).count, 0);
}

TEST_F(CaptureX11, HiddenWindowsPauseUntilShownAgain) {
  // Each way of hiding is paired with the call that undoes it, as pointers to members of Client,
  // so one loop body serves them all.
  struct Case {
    const char* name;
    void (Client::*hide)(xcb_window_t);
    void (Client::*show)(xcb_window_t);
  };
  for (const Case& c :
       {Case{"unmapped", &Client::unmap, &Client::map},
        Case{"minimised", &Client::minimise, &Client::activate},
        Case{"marked hidden, still mapped", &Client::mark_hidden, &Client::clear_hidden}}) {
    SCOPED_TRACE(c.name);
    auto w = x().create(200, 200, 300, 200, kGreen, c.name);
    Capture capture(Kind::Window);
    ASSERT_TRUE(capture.start(w));
    ASSERT_TRUE(is_frame(capture.pump_until(is_frame)));

    (x().*c.hide)(w);
    // The wait ends at the first result that is not a frame, whatever its kind. The check after it
    // demands a temporary error, because a permanent one would mean the share could not resume.
    Grab hidden = capture.pump_until([](const Grab& g) { return !is_frame(g); });
    EXPECT_EQ(hidden.status, Status::ErrorTemporary) << hidden.message;
    // Still hidden a moment later: no stale picture of the named pixmap comes back.
    EXPECT_EQ(capture.pump().status, Status::ErrorTemporary);

    (x().*c.show)(w);
    // The same capture must deliver again by itself, with no new selection or start.
    Grab shown = capture.pump_until(is_frame);
    ASSERT_TRUE(is_frame(shown)) << shown.message;
    EXPECT_EQ(shown.other_than(kGreen).count, 0);
  }
}

TEST_F(CaptureX11, DestroyedWindowIsAPermanentError) {
  auto w = x().create(200, 200, 300, 200, kGreen, "closing");
  Capture capture(Kind::Window);
  ASSERT_TRUE(capture.start(w));
  ASSERT_TRUE(is_frame(capture.pump_until(is_frame)));

  // Destroyed between two pumps: the requests of the next pump meet a window that is gone.
  x().destroy(w);
  // Requests on separate X connections have no order between them. Without the sync the pump could
  // reach the server before the destroy and still get a frame.
  x().sync();
  Grab g = capture.pump();
  EXPECT_EQ(g.status, Status::ErrorPermanent) << g.message;
  // The error must last: another pump may not turn it back into a temporary one, and the id cannot
  // be selected again.
  EXPECT_EQ(capture.pump().status, Status::ErrorPermanent);
  EXPECT_FALSE(capture.capturer().select_source(w));
}

TEST_F(CaptureX11, PointerIsDrawnOnlyWhenAsked) {
  // The pointer over a window on LEFT; the same spot seen as screen and as window.
  auto w = x().create(300, 300, 400, 300, kGreen, "pointer");
  auto [ox, oy] = x().origin(w);
  // The pointer goes to 150, 120 inside the 400 × 300 window, far enough from the edges for the
  // whole cursor to lie over green.
  int32_t px = ox + 150, py = oy + 120;
  ASSERT_EQ(run({"xdotool", "mousemove", std::to_string(px), std::to_string(py)}, display()), 0);

  struct Case {
    Kind kind;
    bool cursor;
  };
  for (const Case& c : {Case{Kind::Screen, true}, Case{Kind::Screen, false},
                        Case{Kind::Window, true}, Case{Kind::Window, false}}) {
    bool screen = c.kind == Kind::Screen;
    SCOPED_TRACE(std::string(screen ? "screen" : "window") + (c.cursor ? " with" : " without") +
                 " pointer");
    Capture capture(c.kind, c.cursor);
    ASSERT_TRUE(capture.start(screen ? id_titled(capture.capturer().sources(), "LEFT") : w));
    Grab g = capture.pump_until(is_frame);
    ASSERT_TRUE(is_frame(g)) << g.message;
    // The window's rectangle in this frame, and the pointer's position there.
    int32_t left = screen ? ox : 0, top = screen ? oy : 0;
    // LEFT begins at 0, 0, so in its frames the window sits at its root position and the pointer
    // at px, py. In a window frame the window begins at 0, 0 and the pointer is at 150, 120.
    int32_t fx = px - ox + left, fy = py - oy + top;
    // The search covers the window's own rectangle, as the rest of a screen frame is not green and
    // would be counted as pointer.
    auto box = g.other_than(kGreen, left, top, 400, 300);
    if (!c.cursor) {
      EXPECT_EQ(box.count, 0);
      continue;
    }
    ASSERT_GT(box.count, 20);
    // The drawn pointer lies around the pointer's position, at most a cursor's size away.
    EXPECT_LE(box.x0, fx + 1);
    // The box must reach the pointer's position from both sides, with one pixel to spare, since an
    // arrow's tip lies on the edge of its picture.
    EXPECT_GE(box.x1, fx - 1);
    EXPECT_LE(box.y0, fy + 1);
    EXPECT_GE(box.y1, fy - 1);
    EXPECT_LE(box.x1 - box.x0, 64);
    EXPECT_LE(box.y1 - box.y0, 64);
  }
}

TEST_F(CaptureX11, UnknownSourcesAreRefused) {
  auto vanishing = x().create(10, 10, 100, 100, kGrey, "vanishing");
  Capture listed(Kind::Window);
  ASSERT_TRUE(listed);
  // The listing has to come before the window is closed, so that this capturer has seen the id. It
  // must refuse the id afterwards all the same, which the last check of the test covers.
  ASSERT_NE(id_titled(listed.capturer().sources(), "vanishing"), 0u);
  x().destroy(vanishing);
  x().sync();

  struct Case {
    const char* name;
    Kind kind;
    uint64_t id;
  };
  // Existing on the server is not enough: the atom is real but names no monitor, and the root is a
  // window but not in the client list. The last id carries the root's id in its lower 32 bits, and
  // X ids have no more than 32.
  const std::vector<Case> cases = {
      {"not a monitor", Kind::Screen, 123456},
      {"an atom that names no monitor", Kind::Screen, x().atom("NO_SUCH_MONITOR")},
      {"no such window", Kind::Window, 0x7ABCDE},
      {"the root window, not a client", Kind::Window, x().root()},
      {"a window closed after the listing", Kind::Window, vanishing},
      {"beyond 32 bits", Kind::Window, (uint64_t{1} << 32) | x().root()},
  };
  for (const auto& c : cases) {
    Capture capture(c.kind);
    ASSERT_TRUE(capture);
    EXPECT_FALSE(capture.capturer().select_source(c.id)) << c.name;
  }
  EXPECT_FALSE(listed.capturer().select_source(vanishing));
}

TEST_F(CaptureX11, NoCapturerWithoutAReachableServer) {
  // DISPLAY belongs to the whole process and the fixture's other tests need it. The loop uses
  // EXPECT, not ASSERT, so that a failure still reaches the line that restores it.
  std::string saved = display();
  // The cast gives the list's elements one type; a bare nullptr beside string literals would not
  // compile here.
  for (const char* value : {static_cast<const char*>(nullptr), "", ":9876"}) {
    if (value) {
      ::setenv("DISPLAY", value, 1);
    } else {
      ::unsetenv("DISPLAY");
    }
    for (Kind kind : {Kind::Screen, Kind::Window}) {
      EXPECT_EQ(create_x11_capturer(kind, {}), nullptr) << (value ? value : "DISPLAY unset");
    }
  }
  ::setenv("DISPLAY", saved.c_str(), 1);
}

TEST(CaptureX11Server, ServerGoingAwayIsAPermanentError) {
  std::string why;
  // This test ends its server, so it starts one of its own instead of using the fixture's.
  auto desktop = Desktop::start("800x600x24", why, false);
  ASSERT_TRUE(desktop) << why;
  std::string saved = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  ::setenv("DISPLAY", desktop->display.c_str(), 1);
  // DISPLAY has to name the new server just while the capturer is created. It is put back before
  // the assertion, so that a failure cannot leave the variable changed.
  Capture capture(Kind::Screen, true);
  ::setenv("DISPLAY", saved.c_str(), 1);
  ASSERT_TRUE(capture);
  auto sources = capture.capturer().sources();
  ASSERT_EQ(sources.size(), 1u);
  ASSERT_TRUE(capture.start(sources[0].id));
  ASSERT_TRUE(is_frame(capture.pump()));

  desktop->server = Child();  // ends Xvfb
  // A lost connection has to arrive as an ordinary result with a message. Afterwards the capturer
  // stays usable as an object: it lists nothing and refuses the id it accepted before.
  Grab g = capture.pump();
  EXPECT_EQ(g.status, Status::ErrorPermanent);
  EXPECT_FALSE(g.message.empty());
  EXPECT_TRUE(capture.capturer().sources().empty());
  EXPECT_FALSE(capture.capturer().select_source(sources[0].id));
}

}  // namespace
}  // namespace kelmo::testing::x11

namespace kelmo::testing::x11 {
namespace {

// Servers that lack what a kind needs give no capturer of that kind; the others still capture.
// (Xvfb cannot run without XFIXES: it aborts when a client leaves.)
TEST(CaptureX11Server, WhatEachServerOffers) {
  struct Case {
    const char* name;
    std::string screen;
    std::vector<std::string> args;
    // These say whether a capturer of each kind can be created at all. The expected status and
    // message apply to the screen kind alone, and are not looked at when screens is false.
    bool screens, windows;
    Status screen_frame;
    std::string message;  // part of the error's text
  };
  const std::vector<Case> cases = {
      {"no MIT-SHM: plain GetImage",
       "640x480x24",
       {"-extension", "MIT-SHM"},
       true,
       true,
       Status::Success,
       ""},
      {"no RANDR", "640x480x24", {"-extension", "RANDR"}, false, true, Status::Success, ""},
      {"no Composite", "640x480x24", {"-extension", "Composite"}, true, false, Status::Success, ""},
      {"16-bit colour", "640x480x16", {}, true, true, Status::ErrorPermanent, "depth 16"},
  };
  std::string saved = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    auto desktop = Desktop::start(c.screen, why, false, c.args);
    ASSERT_TRUE(desktop) << why;
    ::setenv("DISPLAY", desktop->display.c_str(), 1);
    Capture screens(Kind::Screen);
    // Both kinds are created while DISPLAY names this server; the window capturer is dropped at
    // once. EXPECT lets a mismatch still reach the line that restores DISPLAY.
    EXPECT_EQ(static_cast<bool>(Capture(Kind::Window)), c.windows);
    ::setenv("DISPLAY", saved.c_str(), 1);
    ASSERT_EQ(static_cast<bool>(screens), c.screens);
    if (!c.screens) continue;
    auto sources = screens.capturer().sources();
    ASSERT_EQ(sources.size(), 1u);
    ASSERT_TRUE(screens.start(sources[0].id));
    Grab g = screens.pump();
    // With 16-bit colour the capturer is created and its source accepted, so the unsupported depth
    // shows up only here, at the first pump.
    EXPECT_EQ(g.status, c.screen_frame) << g.message;
    // An empty expected text is found in any message, so this check matters just for the case that
    // expects an error.
    EXPECT_NE(g.message.find(c.message), std::string::npos) << g.message;
    if (g.status != Status::Success) continue;
    EXPECT_EQ(g.width, 640);
    EXPECT_EQ(g.height, 480);
    EXPECT_EQ(g.other_than(0x000000).count, 0);  // the black root
  }
}

}  // namespace
}  // namespace kelmo::testing::x11
