// The opener with a real desktop handler: a .desktop file for the x-kelmo-test: scheme in private
// XDG folders, whose program writes the URL it was given into a file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "platform/opener/opener.hpp"
#include "support/session.hpp"

namespace opener = kelmo::platform::opener;
namespace fs = std::filesystem;

namespace {

// The folder is created in SetUp and released in TearDown, so its lifetime is tied to the test run
// and not to static initialisation or destruction.
std::unique_ptr<kelmo::testing::TempDir> g_home;
// The handler delivers each opened URL in this file. One path serves all tests, so a reader has to
// remove the file after use.
fs::path g_out;

// GIO reads the XDG folders once, so they are set before any test runs.
class PrivateDesktop : public ::testing::Environment {
 public:
  void SetUp() override {
    g_home = std::make_unique<kelmo::testing::TempDir>();
    const fs::path home = g_home->path();
    const fs::path data = home / "data", config = home / "config";
    fs::create_directories(data / "applications");
    fs::create_directories(config);
    fs::create_directories(home / "empty");
    g_out = home / "opened.txt";

    const fs::path handler = home / "handler.sh";
    // The script writes a temporary file and then renames it within the same folder, so the
    // waiting test never sees a half-written URL. printf '%s' adds no newline, which lets the
    // tests compare for exact equality. The stream is a temporary and closes at the end of the
    // statement, before the script can run.
    std::ofstream(handler) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << (home / "opened.tmp").string() << "'\nmv '"
                           << (home / "opened.tmp").string() << "' '" << g_out.string() << "'\n";
    ::chmod(handler.c_str(), 0755);
    // The %u in the Exec line is replaced by the URL, which reaches the script as its first
    // argument.
    std::ofstream(data / "applications" / "kelmo-test-handler.desktop")
        << "[Desktop Entry]\nType=Application\nName=Kelmo test handler\nExec=" << handler.string()
        << " %u\nMimeType=x-scheme-handler/x-kelmo-test;\nNoDisplay=true\n";
    // This entry makes the test handler the default for the scheme, where the desktop file only
    // declares that it can handle it.
    std::ofstream(config / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/x-kelmo-test=kelmo-test-handler.desktop\n";

    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // No system handlers: only ours exists.
    ::setenv("XDG_DATA_DIRS", (home / "empty").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (home / "empty").c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  void TearDown() override { g_home.reset(); }
};

// The initialiser registers the environment before main starts the tests. GoogleTest takes
// ownership of the object, so it must not be deleted here.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PrivateDesktop);

// The handler runs as a separate process, so its file is polled for every 20 ms, up to 15 seconds.
// Removing the file after reading keeps one test's URL from being taken for the next one's. On
// timeout the empty optional compares unequal to any URL.
std::optional<std::string> wait_for_output() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(g_out)) {
      std::ifstream in(g_out);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      fs::remove(g_out);
      return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

}  // namespace

TEST(Opener, OpensTheUrlWithTheSchemesDefaultHandler) {
  // The query, the ampersand, the percent escape and the fragment must all arrive unchanged,
  // neither decoded nor cut off.
  const std::string url = "x-kelmo-test://open/path?q=1&r=two%20words#frag";
  auto opened = opener::open_url(url);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(wait_for_output(), url);
}

TEST(Opener, MayBeCalledFromAnotherThread) {
  const std::string url = "x-kelmo-test:from-a-thread";
  // It starts out as an error, so the test cannot pass unless the thread assigns a result. join()
  // finishes before the value is read, so no lock is needed.
  kelmo::Expected<void> opened = kelmo::unexpected("not run");
  std::thread([&] { opened = opener::open_url(url); }).join();
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(wait_for_output(), url);
}

TEST(Opener, FailuresAreReturnedAndNothingIsStarted) {
  const char* cases[] = {
      "x-kelmo-unknown:nobody-handles-this",  // no handler for the scheme
      "not a uri",                            // not absolute
      "",
  };
  for (const char* url : cases) {
    auto opened = opener::open_url(url);
    EXPECT_FALSE(opened) << url;
    if (!opened) {
      EXPECT_FALSE(opened.error().empty()) << url;
    }
  }
  // The 13-character scheme part plus a, NUL and b make 16 bytes. Cut at the NUL, the URL would be
  // valid and would reach the handler.
  EXPECT_FALSE(opener::open_url(std::string("x-kelmo-test:a\0b", 16)));
  // A handler started by mistake would write its file a little later, so the absence check waits
  // first.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(g_out));
}
