// Single instance over a private D-Bus session bus, with real processes.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fstream>

#include "facilities_session.hpp"
#include "platform/single_instance/single_instance.hpp"

namespace si = kelmo::platform::single_instance;
using facilities_test::Child;
using facilities_test::SessionBus;
using facilities_test::TempDir;

namespace {

const char* kProbe = KELMO_SI_PROBE;
const char* kIdentifier = "chat.kelmo.test-instance";

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::vector<std::string> lines_of(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Environment of a start without any usable bus.
std::vector<std::string> no_bus_env(const std::string& address, const std::string& runtime_dir) {
  return {"DBUS_SESSION_BUS_ADDRESS=" + address, "XDG_RUNTIME_DIR=" + runtime_dir, "DISPLAY="};
}

}  // namespace

TEST(SingleInstanceName, DerivedFromTheIdentifier) {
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

TEST(SingleInstance, SecondStartHandsArgumentsAndFolderToTheFirstAndExitsZero) {
  auto bus = SessionBus::start();
  if (!bus) GTEST_SKIP() << "dbus-daemon not installed";
  TempDir dir;
  const std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=" + bus->address};
  auto first = Child::spawn({kProbe, kIdentifier, "serve", (dir.path() / "handed").string()}, env);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->read_line(), "primary");

  // Arguments are bytes: not valid UTF-8, empty, with spaces and the flag the shell knows.
  const std::vector<std::string> extra = {"--after-update", "", "two words", "\xff\xfe raw", "ünïcode"};
  std::vector<std::string> argv = {kProbe, kIdentifier, "once"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto folder = dir.path() / "second's cwd";
  std::filesystem::create_directory(folder);
  auto second = Child::spawn(argv, env, folder);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->read_line(), "handed-over");
  EXPECT_EQ(second->wait(), 0);

  EXPECT_EQ(first->wait(), 0);
  auto got = lines_of(dir.path() / "handed");
  std::vector<std::string> expected = {"main-thread"};
  for (const auto& a : argv) expected.push_back(hex(a));
  expected.push_back("cwd " + hex(folder.string()));
  EXPECT_EQ(got, expected);
}

TEST(SingleInstance, AfterTheFirstEndsTheNextStartIsPrimary) {
  auto bus = SessionBus::start();
  if (!bus) GTEST_SKIP() << "dbus-daemon not installed";
  const std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=" + bus->address};
  auto first = Child::spawn({kProbe, kIdentifier, "once"}, env);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->read_line(), "primary");
  EXPECT_EQ(first->wait(), 0);
  auto next = Child::spawn({kProbe, kIdentifier, "once"}, env);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->read_line(), "primary");
  EXPECT_EQ(next->wait(), 0);
}

TEST(SingleInstance, DifferentIdentifiersDoNotMeet) {
  auto bus = SessionBus::start();
  if (!bus) GTEST_SKIP() << "dbus-daemon not installed";
  TempDir dir;
  const std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=" + bus->address};
  auto first = Child::spawn({kProbe, kIdentifier, "serve", (dir.path() / "handed").string()}, env);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->read_line(), "primary");
  auto other = Child::spawn({kProbe, "chat.kelmo.other", "once"}, env);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->read_line(), "primary");
  EXPECT_EQ(other->wait(), 0);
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
    auto first = Child::spawn({kProbe, kIdentifier, "serve", (dir.path() / "handed").string()}, c.env);
    ASSERT_TRUE(first) << c.name;
    EXPECT_EQ(first->read_line(), "primary") << c.name;
    auto second = Child::spawn({kProbe, kIdentifier, "once"}, c.env);
    ASSERT_TRUE(second) << c.name;
    EXPECT_EQ(second->read_line(), "primary") << c.name;
    EXPECT_EQ(second->wait(), 0) << c.name;
  }
  ::close(hung);
}

// With the address unset, the user's bus socket in XDG_RUNTIME_DIR is the session bus.
TEST(SingleInstance, UnsetAddressUsesTheBusSocketInTheRuntimeFolder) {
  TempDir runtime;
  const std::string socket = (runtime.path() / "bus").string();
  auto daemon = Child::spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3",
                              "--address=unix:path=" + socket},
                             {}, std::nullopt, 3);
  if (!facilities_test::on_path("dbus-daemon") || !daemon) GTEST_SKIP() << "dbus-daemon not installed";
  ASSERT_TRUE(daemon->read_line());
  TempDir dir;
  const auto env = no_bus_env("", runtime.path().string());
  auto first = Child::spawn({kProbe, kIdentifier, "serve", (dir.path() / "handed").string()}, env);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->read_line(), "primary");
  auto second = Child::spawn({kProbe, kIdentifier, "once"}, env);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->read_line(), "handed-over");
  EXPECT_EQ(second->wait(), 0);
  EXPECT_EQ(first->wait(), 0);
}
