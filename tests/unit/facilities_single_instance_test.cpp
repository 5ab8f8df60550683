// Single instance over a private D-Bus session bus, with real processes.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fstream>

#include "platform/single_instance/single_instance.hpp"
#include "support/session.hpp"

namespace si = kelmo::platform::single_instance;
using kelmo::testing::Child;
using kelmo::testing::hex;
using kelmo::testing::SessionBus;
using kelmo::testing::TempDir;

namespace {

const char* kProbe = KELMO_SI_PROBE;
const char* kIdentifier = "chat.kelmo.test-instance";

// A missing file gives an empty list, which then fails the comparison with the expected lines.
std::vector<std::string> lines_of(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Environment of a start without any usable bus.
std::vector<std::string> no_bus_env(const std::string& address, const std::string& runtime_dir) {
  // An empty address stands for an unset one in the tests below. The runtime folder is passed in
  // because a bus socket there can still be found.
  return {"DBUS_SESSION_BUS_ADDRESS=" + address, "XDG_RUNTIME_DIR=" + runtime_dir, "DISPLAY="};
}

// A started probe with the outcome it printed.
struct Probe {
  std::optional<Child> child;
  std::string outcome;
};

// Returns once the probe has printed its outcome, which it does after acquire() has returned. A
// second probe started after this call therefore meets an instance that is already set up. The
// bracketed texts match no real outcome, so a failed start shows up readably in the comparison.
Probe run_probe(std::vector<std::string> args, const std::vector<std::string>& env,
                const std::optional<std::filesystem::path>& cwd = std::nullopt) {
  // The program path becomes the first argument, so a hand-over lists it before the arguments
  // given by the test.
  args.insert(args.begin(), kProbe);
  Probe p{Child::spawn(args, env, cwd), "<not started>"};
  if (p.child) p.outcome = p.child->read_line().value_or("<no outcome>");
  return p;
}

// A private session bus for each test.
class SingleInstanceOnABus : public ::testing::Test {
 protected:
  void SetUp() override {
    KELMO_REQUIRE_TOOLS("dbus-daemon");
    bus_ = SessionBus::start();
    ASSERT_TRUE(bus_) << "dbus-daemon did not start";
    // The address is known only once the bus is running, so the environment is built last.
    env_ = {"DBUS_SESSION_BUS_ADDRESS=" + bus_->address};
  }
  // The first instance, waiting for one hand-over that it writes to handed().
  Probe serve() { return run_probe({kIdentifier, "serve", handed().string()}, env_); }
  std::filesystem::path handed() const { return dir_.path() / "handed"; }

  std::optional<SessionBus> bus_;
  std::vector<std::string> env_;
  TempDir dir_;
};

}  // namespace

TEST(SingleInstanceName, DerivedFromTheIdentifier) {
  // Together the cases fix the rules: a hyphen becomes an underscore, an element that starts with
  // a digit gets one in front, empty elements are dropped, and an identifier with nothing left
  // becomes a single underscore. Replacement works on bytes, so ü, two bytes in UTF-8, gives two
  // underscores.
  struct Case {
    const char* identifier;
    const char* name;
  } cases[] = {
      {"chat.kelmo.kelmo", "chat.kelmo.kelmo.SingleInstance"},
      {"com.example.my-app", "com.example.my_app.SingleInstance"},
      {"org.7zip.app", "org._7zip.app.SingleInstance"},
      {"a..b.", "a.b.SingleInstance"},
      {"", "_.SingleInstance"},
      {"ü.x", "__.x.SingleInstance"},
  };
  for (const auto& c : cases) EXPECT_EQ(si::bus_name_for(c.identifier), c.name) << c.identifier;
}

TEST_F(SingleInstanceOnABus, SecondStartHandsArgumentsAndFolderToTheFirstAndExitsZero) {
  // The first instance must report primary before the second starts, or the two would race for the
  // name.
  auto first = serve();
  ASSERT_EQ(first.outcome, "primary");

  // Arguments are bytes: not valid UTF-8, empty, with spaces and the flag the shell knows.
  const std::vector<std::string> args = {kIdentifier, "once",         "--after-update", "",
                                         "two words", "\xff\xfe raw", "ünïcode"};
  // The space and the apostrophe in the folder name show that the working directory is passed as
  // it is, without shell quoting.
  auto folder = dir_.path() / "second's cwd";
  std::filesystem::create_directory(folder);
  auto second = run_probe(args, env_, folder);
  EXPECT_EQ(second.outcome, "handed-over");
  EXPECT_EQ(second.child->wait(), 0);

  // The first instance writes its file before it exits, so waiting for it ensures that the file is
  // complete when read.
  EXPECT_EQ(first.child->wait(), 0);
  // The first line confirms that the callback ran on the main thread with the loop running.
  // Arguments are compared as hex, so the empty one and the invalid UTF-8 each keep a line of
  // their own.
  std::vector<std::string> expected = {"main-thread", hex(kProbe)};
  for (const auto& a : args) expected.push_back(hex(a));
  expected.push_back("cwd " + hex(folder.string()));
  EXPECT_EQ(lines_of(handed()), expected);
}

TEST_F(SingleInstanceOnABus, AfterTheFirstEndsTheNextStartIsPrimary) {
  for (int start = 0; start < 2; ++start) {
    auto p = run_probe({kIdentifier, "once"}, env_);
    EXPECT_EQ(p.outcome, "primary") << start;
    // Waiting for the exit ends the first process and with it its bus connection, so the name is
    // free when the second round starts.
    EXPECT_EQ(p.child->wait(), 0) << start;
  }
}

TEST_F(SingleInstanceOnABus, DifferentIdentifiersDoNotMeet) {
  auto first = serve();
  ASSERT_EQ(first.outcome, "primary");
  // The first instance is still serving here, so primary means that the second identifier leads to
  // a different name on the same bus.
  auto other = run_probe({"chat.kelmo.other", "once"}, env_);
  EXPECT_EQ(other.outcome, "primary");
  EXPECT_EQ(other.child->wait(), 0);
}

// Without a usable bus every start runs on its own; none of them waits long.
TEST(SingleInstance, WithoutAUsableBusEveryStartIsPrimary) {
  TempDir dir;
  // A socket that accepts connections but never speaks: a hung bus.
  auto hung_path = dir.path() / "hung-bus";
  int hung = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", hung_path.c_str());
  ASSERT_EQ(::bind(hung, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections into the backlog although accept() is never called. A client
  // therefore connects, sends its greeting and gets no answer, so acquire() has to give up by
  // itself.
  ASSERT_EQ(::listen(hung, 8), 0);

  struct Case {
    const char* name;
    std::vector<std::string> env;
  } cases[] = {
      {"address_unset", no_bus_env("", dir.path().string())},
      {"address_invalid", no_bus_env("this is no address", dir.path().string())},
      {"socket_missing", no_bus_env("unix:path=" + (dir.path() / "none").string(), dir.path().string())},
      {"bus_hangs", no_bus_env("unix:path=" + hung_path.string(), dir.path().string())},
  };
  for (const auto& c : cases) {
    // This probe keeps running in serve mode while the second one starts. Both being primary shows
    // that they did not find each other, not merely that the first had already gone.
    auto first = run_probe({kIdentifier, "serve", (dir.path() / "handed").string()}, c.env);
    EXPECT_EQ(first.outcome, "primary") << c.name;
    auto second = run_probe({kIdentifier, "once"}, c.env);
    EXPECT_EQ(second.outcome, "primary") << c.name;
    EXPECT_EQ(second.child->wait(), 0) << c.name;
  }
  ::close(hung);
}

// With the address unset, the user's bus socket in XDG_RUNTIME_DIR is the session bus.
TEST(SingleInstance, UnsetAddressUsesTheBusSocketInTheRuntimeFolder) {
  KELMO_REQUIRE_TOOLS("dbus-daemon");
  TempDir runtime;
  // The socket has to be called bus, the name clients look for in the runtime folder when no
  // address is set.
  const std::string socket = (runtime.path() / "bus").string();
  // The daemon prints its address on descriptor 3, and the last argument of spawn names the same
  // descriptor; the two numbers must change together.
  auto daemon = Child::spawn(
      {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3", "--address=unix:path=" + socket}, {},
      std::nullopt, 3);
  // The address line appears once the daemon has set up its socket, so reading it keeps the probes
  // from starting too early.
  ASSERT_TRUE(daemon && daemon->read_line());
  TempDir dir;
  const auto env = no_bus_env("", runtime.path().string());
  auto first = run_probe({kIdentifier, "serve", (dir.path() / "handed").string()}, env);
  ASSERT_EQ(first.outcome, "primary");
  auto second = run_probe({kIdentifier, "once"}, env);
  EXPECT_EQ(second.outcome, "handed-over");
  EXPECT_EQ(second.child->wait(), 0);
  // The first instance leaves its loop after one hand-over, so its exit confirms that the second
  // start reached it through this socket.
  EXPECT_EQ(first.child->wait(), 0);
}
