#pragma once
// Helpers of the updates tests: a fake application with Pending managed, the shell's hooks
// recorded, a runtime of the test's own, and one local HTTPS service (updater_https_server.mjs,
// with a CA made at test time) serving manifests and a package signed by the real minisign.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/updater/updater.hpp"
#include "support/fake_app.hpp"
#include "updater_support.hpp"
#include "updates/pending.hpp"
#include "updates/shell.hpp"

namespace kelmo::testing {

// The release every manifest of the service offers, and its signed package.
inline constexpr char kNewVersion[] = "0.5.0";

// What the page gets when 0.5.0 is ready, written out as the page must see it.
inline constexpr char kAnnounce050[] =
    "window.__KELMO_DESKTOP__ && (window.__KELMO_DESKTOP__.update = {\"version\":\"0.5.0\"}); "
    "window.dispatchEvent(new CustomEvent('kelmo-desktop-update', { detail: "
    "{\"version\":\"0.5.0\"} }))";

// The kelmo-desktop-update-check script with this detail.
std::string check_event(const std::string& detail);

// Manifests the service serves at /files/<name>.
inline constexpr char kLatest[] = "latest.json";           // 0.5.0, a good package
inline constexpr char kSame[] = "same.json";               // 0.4.0: nothing newer
inline constexpr char kTampered[] = "tampered.json";       // 0.5.0, a package one bit off
inline constexpr char kPackage404[] = "package-404.json";  // 0.5.0, the package answers 404
inline constexpr char kNotJson[] = "not-json.json";        // a maintenance page
inline constexpr char kGated[] = "gated.json";             // 0.5.0, held until open_gate()

// One service for the whole test program; a missing tool fails the test that asks for it.
class UpdateService {
 public:
  static UpdateService& get();

  std::string manifest_url(const std::string& name) const;
  // Options of an updater that asks `manifest_url` and trusts the service's CA.
  platform::updater::Options options(const std::string& manifest_url) const;
  const std::string& package() const { return package_; }
  // The error text the updater itself gives for check-then-download of `manifest_url`.
  std::string facility_error(const std::string& manifest_url) const;
  // The requests since the last call: "GET /files/latest.json accept=…".
  std::vector<std::string> take_requests();
  // Lets the gated package through; close_gate() holds the next one again.
  void open_gate();
  void close_gate();

 private:
  UpdateService();
  test::TempDir dir_;
  std::filesystem::path root_, log_;
  test::TestCa ca_;
  test::MinisignKey key_;
  std::string package_;
  std::unique_ptr<test::HttpsServer> server_;
};

// Records what updates asked of the shell, in order: "tooltip:…", "ready:…", "quitting".
class ShellLog {
 public:
  kelmo_lib::updates::Shell hooks();
  std::vector<std::string> take();

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// A fake application with Pending, a runtime, the shell's hooks recorded and updates configured
// for `manifest` of the service; APPIMAGE unset unless a test sets it.
class UpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Points the updater at the service's manifest `name` (or at any URL with use_url).
  void use_manifest(const std::string& name);
  void use_url(const std::string& url);
  UpdateService& service();

  // Runs a task of the runtime to its end and returns its value.
  template <class T>
  T run(std::function<platform::runtime::Task<T>()> make) {
    std::promise<T> promise;
    auto done = promise.get_future();
    runtime->spawn([&promise, make]() -> platform::runtime::Task<void> {
      promise.set_value(co_await make());
    });
    if (done.wait_for(std::chrono::minutes(2)) != std::future_status::ready)
      throw std::runtime_error("the task did not end");
    return done.get();
  }

  // Puts an update into Pending as a finished download would.
  void store_pending(const std::string& version, const std::string& bytes);

  // The scripts evaluated in "main" since the last call.
  std::vector<std::string> take_scripts() { return app.backend->main()->take_scripts(); }

  FakeApp app;
  ShellLog shell;
  std::unique_ptr<platform::runtime::Runtime> runtime;
};

}  // namespace kelmo::testing
