#pragma once
// A private desktop for tests of GTK and WebKit code: an X server and a session bus of the test
// process's own, and data folders in a temporary place. Register it once per executable with
// ::testing::AddGlobalTestEnvironment; a missing tool fails every test, naming it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "support/session.hpp"

namespace kelmo::testing {

class Desktop : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "dbus-daemon"}) {
      ASSERT_TRUE(on_path(tool)) << tool << " is not installed";
    }
    x_ = XServer::start();
    ASSERT_TRUE(x_) << "Xvfb did not start";
    bus_ = SessionBus::start();
    ASSERT_TRUE(bus_) << "dbus-daemon did not start";
    home_ = std::make_unique<TempDir>();
    const std::string runtime = (home_->path() / "runtime").string();
    ::mkdir(runtime.c_str(), 0700);
    ::setenv("DISPLAY", x_->display.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("HOME", home_->path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_->path() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_->path() / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_->path() / "config").c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ready_ = true;
  }
  void TearDown() override {
    bus_.reset();
    x_.reset();
    home_.reset();
  }
  // Whether SetUp got everything running.
  static bool ready() { return ready_; }

 private:
  std::optional<XServer> x_;
  std::optional<SessionBus> bus_;
  std::unique_ptr<TempDir> home_;
  static inline bool ready_ = false;
};

}  // namespace kelmo::testing
