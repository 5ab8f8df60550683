/*
 * Drives a real GTK window with a web view and checks what passes between the page and native
 * code. SetUp builds the application, then installs a context that serves the test page and hands
 * page calls to on_call, which records them and answers according to the command's name. A test
 * opens the window, waits for the page's "loaded" call, runs a script or a window operation, and
 * pumps the main loop until the expected call or state shows up. Results inside the page come back
 * as further "report_" calls.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/app/app.hpp"
#include "platform/ipc/page_scripts.hpp"
#include "platform/webview/webview.hpp"
#include "support/desktop.hpp"
#include "support/main_loop.hpp"

namespace {

namespace app = kelmo::platform::app;
namespace webview = kelmo::platform::webview;
using kelmo::testing::pump_until;

// The longest body the tests' transport reads.
constexpr std::size_t kMaxBody = 1u << 20;

const auto* const g_desktop = ::testing::AddGlobalTestEnvironment(new kelmo::testing::Desktop);

// The page tells the test it is there through the command transport.
constexpr const char* kPage =
    "<!doctype html><html><body><script>window.__KELMO_IPC__.invoke('loaded', "
    "{});</script></body></html>";

// The body is kept as the raw text received, since the tests compare it exactly.
struct Call {
  std::string command;
  std::string body;
  bool on_main_thread;
};

// Records the windows the application creates and their events.
class Recorder final : public app::Plugin {
 public:
  // The builder takes the plugin over, so the list is held by reference to let the fixture see the
  // windows.
  explicit Recorder(std::vector<GtkWidget*>& windows) : windows_(windows) {}
  void on_window_created(const std::string&, void* gtk_window) override {
    windows_.push_back(static_cast<GtkWidget*>(gtk_window));
  }

 private:
  std::vector<GtkWidget*>& windows_;
};

class WebviewWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kelmo::testing::Desktop::ready());
    main_thread_ = std::this_thread::get_id();
    app::Builder builder;
    builder.plugin(std::make_unique<Recorder>(gtk_windows_));
    builder.on_window_event(
        [this](const app::AppHandle&, const std::string&, app::WindowEvent& event) {
          // Read at the time of each close request, so a test can refuse one close and allow the
          // next.
          if (event.kind() == app::WindowEventKind::CloseRequested && keep_on_close_)
            event.prevent_close();
          if (event.kind() == app::WindowEventKind::Destroyed) destroyed_ = true;
        });
    auto built = builder.build({"chat.kelmo.WebviewTest", "kelmo-webview-test"});
    ASSERT_TRUE(built) << built.error();
    app_.emplace(std::move(*built));
    handle_ = app_->handle();

    webview::ContextSettings settings;
    settings.identifier = "chat.kelmo.WebviewTest";
    settings.asset = [](const std::string& key) -> std::optional<std::vector<unsigned char>> {
      // The window's url "index.html" arrives here with a leading slash; any other key has no
      // asset.
      if (key != "/index.html") return std::nullopt;
      const std::string page = kPage;
      return std::vector<unsigned char>(page.begin(), page.end());
    };
    settings.admit = [](const webview::IpcCall& call) -> std::optional<std::string> {
      // A returned text refuses the call and reaches the page as the answer. It is written as a
      // JSON string, hence the inner quotes.
      if (call.command.starts_with("refused")) return "\"refused unread\"";
      return std::nullopt;
    };
    settings.max_body = kMaxBody;
    settings.on_ipc = [this](webview::IpcCall call, std::string body,
                             std::shared_ptr<webview::IpcResponder> responder) {
      on_call(std::move(call), std::move(body), std::move(responder));
    };
    // The page's own script calls window.__KELMO_IPC__ without defining it, so it has to be
    // injected for "loaded" to arrive.
    settings.all_frames_scripts = {kelmo::platform::ipc::invoke_script()};
    webview::init_context(std::move(settings));
  }

  void TearDown() override {
    for (GtkWidget* w : gtk_windows_) {
      // After a close the pointer refers to a destroyed widget and must not be used. One flag is
      // enough because a test opens a single window at most.
      if (!destroyed_) gtk_widget_destroy(w);
    }
    kelmo::testing::pump_for(std::chrono::milliseconds(50));
  }

  // Builds "main" on the test page and waits until the page reported in.
  std::shared_ptr<app::WebviewWindow> open(bool visible) {
    webview::WindowOptions options;
    options.label = "main";
    options.url = "index.html";
    options.visible = visible;
    auto window = webview::build_window(handle_, std::move(options));
    EXPECT_TRUE(window) << window.error();
    // The expectation above does not leave the function, so a failed build has to return before
    // the window is used.
    if (!window) return nullptr;
    EXPECT_TRUE(wait_for_call("loaded")) << "the page never loaded";
    return *window;
  }

  // Pumps the main loop until a call of that name came; the call.
  std::optional<Call> wait_for_call(const std::string& command) {
    // The whole record is searched, so a call that came earlier counts at once. If the wait ends
    // without a match, the result stays empty.
    std::optional<Call> found;
    pump_until(
        [&] {
          // Held only for the search: on_call takes the same mutex while the loop runs on this
          // thread, and std::mutex is not recursive.
          std::lock_guard lock(mutex_);
          for (const auto& c : calls_) {
            if (c.command == command) found = c;
          }
          return found.has_value();
        },
        std::chrono::seconds(30));
    return found;
  }

  // Looks without pumping, for calls that must already be there or must be missing.
  std::optional<Call> recorded(const std::string& command) {
    std::lock_guard lock(mutex_);
    for (const auto& c : calls_) {
      if (c.command == command) return c;
    }
    return std::nullopt;
  }

  // "ask" commands are answered as the page asked: at once, from a worker, or dropped (there or
  // here); every other command is answered null.
  void on_call(webview::IpcCall call, std::string body, std::shared_ptr<webview::IpcResponder> responder) {
    {
      // Recording comes before answering, so once the page reacts to an answer its call is already
      // in the list.
      std::lock_guard lock(mutex_);
      calls_.push_back({call.command, std::move(body), std::this_thread::get_id() == main_thread_});
    }
    if (call.command == "drop_here") return;
    if (call.command == "drop_on_worker") {
      // Moved into the worker so that reset() gives the reference up there and not when on_call
      // returns.
      std::thread([r = std::move(responder)]() mutable { r.reset(); }).join();
      return;
    }
    if (call.command == "answer_on_worker") {
      // The answer is JSON text, so a string needs its own quotes.
      std::thread([r = std::move(responder)] { r->answer(true, "\"from a worker\""); }).join();
      return;
    }
    responder->answer(true, "null");
  }

  std::thread::id main_thread_;
  std::optional<app::App> app_;
  app::AppHandle handle_;
  std::vector<GtkWidget*> gtk_windows_;
  bool keep_on_close_ = false;
  bool destroyed_ = false;
  std::mutex mutex_;
  std::vector<Call> calls_;
};

TEST_F(WebviewWindow, ScriptsEvaluatedFromAWorkerRunOnTheMainLoop) {
  auto window = open(true);
  ASSERT_TRUE(window);
  // The main thread is blocked in join here, so eval has to return without waiting for the loop.
  std::thread([&] {
    window->eval("window.__KELMO_IPC__.invoke('evaluated', {from: 'worker'})");
  }).join();
  auto call = wait_for_call("evaluated");
  ASSERT_TRUE(call) << "the script never ran";
  EXPECT_EQ(call->body, R"({"from":"worker"})");
  EXPECT_TRUE(call->on_main_thread);
}

TEST_F(WebviewWindow, ShowingAndHidingFromAWorkerRunOnTheMainLoop) {
  auto window = open(false);
  ASSERT_TRUE(window);
  ASSERT_EQ(gtk_windows_.size(), 1u);
  GtkWidget* gtk_window = gtk_windows_[0];
  // The page has loaded by now, so loading alone must not show the window.
  EXPECT_FALSE(gtk_widget_get_visible(gtk_window));
  std::thread([&] { window->show(); }).join();
  EXPECT_TRUE(pump_until([&] { return gtk_widget_get_visible(gtk_window); }))
      << "show() never took effect";
  std::thread([&] { window->hide(); }).join();
  EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_visible(gtk_window); }))
      << "hide() never took effect";
}

TEST_F(WebviewWindow, EveryPageCallIsAnsweredEvenWhenItsResponderIsDropped) {
  struct Case {
    const char* command;
    const char* report;
  };
  const std::vector<Case> cases = {
      {"drop_here", R"({"outcome":"rejected","value":"the command ended without an answer"})"},
      {"drop_on_worker", R"({"outcome":"rejected","value":"the command ended without an answer"})"},
      {"answer_on_worker", R"({"outcome":"resolved","value":"from a worker"})"},
  };
  auto window = open(true);
  ASSERT_TRUE(window);
  for (const auto& c : cases) {
    const std::string report = std::string("report_") + c.command;
    // Both outcomes report under a name that belongs to this command; with a shared name,
    // wait_for_call would find the report of an earlier case.
    window->eval("window.__KELMO_IPC__.invoke('" + std::string(c.command) +
                 "', {}).then("
                 "(v) => window.__KELMO_IPC__.invoke('" +
                 report +
                 "', {outcome: 'resolved', value: v}),"
                 "(e) => window.__KELMO_IPC__.invoke('" +
                 report + "', {outcome: 'rejected', value: e}))");
    auto call = wait_for_call(report);
    ASSERT_TRUE(call) << c.command << ": the page's promise never settled";
    EXPECT_EQ(call->body, c.report) << c.command;
  }
}

// Page code: POSTs a body of `length` spaces (the first and last byte marked) to `command` by
// hand, then reports the answer's status and text through the "report_<command>" command.
std::string post_spaces(const std::string& command, std::size_t length) {
  // ASCII makes characters and bytes equal. The length must be at least 2, as repeat() throws for
  // a negative count.
  const std::string n = std::to_string(length);
  return "(async () => { const body = 'a' + ' '.repeat(" + n + " - 2) + 'z';"
         " const r = await fetch('kelmo-ipc://localhost/" + command + "', {method: 'POST', body});"
         " await window.__KELMO_IPC__.invoke('report_" + command + "',"
         " {status: r.status, text: await r.text()}); })()";
}

TEST_F(WebviewWindow, BodiesAreReadUpToTheLimitAndOnlyForAdmittedCalls) {
  struct Case {
    const char* command;
    std::size_t length;
    const char* report;  // what the page got back
    bool handed_on;
  };
  // The limit is inclusive: 1048576 bytes pass and 1048577 do not. The 8 MiB body is over the
  // limit too, yet gets the refusal of admit, so admission is decided before the length.
  const std::vector<Case> cases = {
      {"at_limit", kMaxBody, R"({"status":200,"text":"null"})", true},
      {"over_limit", kMaxBody + 1,
       R"({"status":400,"text":"\"the arguments of a page command may not be longer than 1 MiB\""})", false},
      {"refused_big", 8 * kMaxBody, R"({"status":400,"text":"\"refused unread\""})", false},
  };
  auto window = open(true);
  ASSERT_TRUE(window);
  for (const auto& c : cases) {
    window->eval(post_spaces(c.command, c.length));
    auto report = wait_for_call(std::string("report_") + c.command);
    ASSERT_TRUE(report) << c.command << ": no answer";
    EXPECT_EQ(report->body, c.report) << c.command;
    // A call handed on is handed on before it is answered.
    auto call = recorded(c.command);
    EXPECT_EQ(call.has_value(), c.handed_on) << c.command;
    if (call && c.handed_on) {
      // Stops here on a wrong size, since front() and back() need a body that is not empty.
      ASSERT_EQ(call->body.size(), c.length) << c.command;
      EXPECT_EQ(call->body.front(), 'a');
      EXPECT_EQ(call->body.back(), 'z');
      EXPECT_TRUE(call->on_main_thread);
    }
  }
}

TEST_F(WebviewWindow, ALongBodyReadInStepsKeepsTheOrderOfCalls) {
  auto window = open(true);
  ASSERT_TRUE(window);
  // A body that takes several reads, then one that takes none, sent without waiting.
  window->eval("fetch('kelmo-ipc://localhost/first', {method: 'POST', body: ' '.repeat(" +
               std::to_string(kMaxBody) +
               ")}); fetch('kelmo-ipc://localhost/second', {method: 'POST', body: '{}'});");
  // Waiting for the second is enough: were the first still on its way, it would be missing from
  // the order compared below.
  ASSERT_TRUE(wait_for_call("second"));
  std::lock_guard lock(mutex_);
  std::vector<std::string> order;
  for (const auto& c : calls_) {
    if (c.command == "first" || c.command == "second") order.push_back(c.command);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
}

TEST_F(WebviewWindow, APreventedCloseKeepsTheWindowAndAnotherClosesIt) {
  auto window = open(true);
  ASSERT_TRUE(window);
  ASSERT_EQ(gtk_windows_.size(), 1u);
  GtkWidget* gtk_window = gtk_windows_[0];

  keep_on_close_ = true;
  gtk_window_close(GTK_WINDOW(gtk_window));
  // Nothing signals that a close was refused, so the loop gets a fixed time in which a wrong close
  // would show.
  kelmo::testing::pump_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(destroyed_);
  EXPECT_TRUE(handle_.get_webview_window("main"));
  EXPECT_TRUE(gtk_widget_get_visible(gtk_window));

  keep_on_close_ = false;
  gtk_window_close(GTK_WINDOW(gtk_window));
  EXPECT_TRUE(pump_until([&] { return destroyed_; })) << "the window was not closed";
  EXPECT_FALSE(handle_.get_webview_window("main"));
}

}  // namespace
