#include "updates_support.hpp"

#include <cstdlib>

#include "updates/check.hpp"

namespace kelmo::testing {

namespace fs = std::filesystem;
namespace updates = kelmo_lib::updates;

namespace {

const std::string kPackageName = "Kelmo-0.5.0.AppImage";

}  // namespace

UpdateService& UpdateService::get() {
  static UpdateService service;  // its server ends with the test program
  return service;
}

UpdateService::UpdateService() {
  root_ = dir_.path() / "www";
  fs::create_directory(root_);
  ca_ = test::make_test_ca(dir_.path(), "updates");
  key_ = test::make_minisign_key(dir_.path(), "release");
  package_ = "#!/bin/sh\n# Kelmo 0.5.0\n" + std::string(200000, '#') + "\n";
  test::write_file(root_ / kPackageName, package_);
  const std::string signature =
      test::base64(test::minisign_sign(key_, root_ / kPackageName, false, "Kelmo 0.5.0"));
  std::string tampered = package_;
  tampered[4000] ^= 1;
  test::write_file(root_ / "tampered.AppImage", tampered);
  log_ = dir_.path() / "requests.log";
  test::write_file(log_, "");
  server_ = std::make_unique<test::HttpsServer>(ca_, root_, log_);

  const auto manifest = [&](const std::string& name, const std::string& version,
                            const std::string& url) {
    test::write_file(root_ / name, R"({"version":")" + version +
                                       R"(","platforms":{"linux-x86_64-appimage":{"url":")" + url +
                                       R"(","signature":")" + signature + R"("}}})");
  };
  const std::string package_url = server_->url("/files/" + kPackageName);
  manifest(kLatest, kNewVersion, package_url);
  manifest(kSame, "0.4.0", package_url);
  manifest(kTampered, kNewVersion, server_->url("/files/tampered.AppImage"));
  manifest(kPackage404, kNewVersion, server_->url("/status/404"));
  manifest(kGated, kNewVersion, server_->url("/gate/" + kPackageName));
  test::write_file(root_ / kNotJson, "<html>maintenance</html>");
}

std::string UpdateService::manifest_url(const std::string& name) const {
  return server_->url("/files/" + name);
}

platform::updater::Options UpdateService::options(const std::string& manifest_url) const {
  platform::updater::Options options;
  options.endpoints = {manifest_url};
  options.pubkey = test::base64(key_.public_text());
  options.current_version = "0.4.0";
  options.arch = "x86_64";
  options.ca_file = ca_.ca_cert.string();
  return options;
}

std::string UpdateService::facility_error(const std::string& manifest_url) const {
  auto updater = platform::updater::Updater::build(options(manifest_url));
  if (!updater) return updater.error().text;
  auto update = updater->check();
  if (!update) return update.error().text;
  if (!*update) return "(no update)";
  auto bytes = updater->download(**update);
  return bytes ? "(downloaded)" : bytes.error().text;
}

std::vector<std::string> UpdateService::take_requests() {
  std::vector<std::string> lines;
  const std::string text = test::read_file(log_);
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1)
    lines.push_back(text.substr(start, end - start));
  test::write_file(log_, "");
  return lines;
}

void UpdateService::open_gate() { test::write_file(root_ / (kPackageName + ".open"), ""); }

void UpdateService::close_gate() {
  std::error_code ec;
  fs::remove(root_ / (kPackageName + ".open"), ec);
}

kelmo_lib::updates::Shell ShellLog::hooks() {
  kelmo_lib::updates::Shell shell;
  const auto record = [this](std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  };
  shell.set_tray_tooltip = [record](const std::string& text) { record("tooltip:" + text); };
  shell.set_tray_update_ready = [record](const platform::app::AppHandle&,
                                         const std::string& version) {
    record("ready:" + version);
  };
  shell.set_quitting = [record] { record("quitting"); };
  return shell;
}

std::vector<std::string> ShellLog::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(calls_, {});
}

void UpdatesTest::SetUp() {
  ::unsetenv("APPIMAGE");
  updates::UPDATE_IN_PROGRESS.store(false);
  app.backend->states().manage(std::make_shared<updates::Pending>());
  runtime = std::make_unique<platform::runtime::Runtime>(platform::runtime::Options{2, 2});
  updates::configure({.updater = {}, .shell = shell.hooks()});
}

void UpdatesTest::TearDown() {
  runtime.reset();  // before the hooks and the app that its tasks use
  service().close_gate();
  ::unsetenv("APPIMAGE");
}

UpdateService& UpdatesTest::service() { return UpdateService::get(); }

void UpdatesTest::use_manifest(const std::string& name) { use_url(service().manifest_url(name)); }

void UpdatesTest::use_url(const std::string& url) {
  updates::configure({.updater = service().options(url), .shell = shell.hooks()});
  service().take_requests();
}

void UpdatesTest::store_pending(const std::string& version, const std::string& bytes) {
  auto& pending = app.handle.state<updates::Pending>();
  std::lock_guard lock(pending.mutex);
  platform::updater::Update update;
  update.version = version;
  pending.update = updates::PendingUpdate{std::move(update), test::bytes_of(bytes)};
}

std::string check_event(const std::string& detail) {
  return "window.dispatchEvent(new CustomEvent('kelmo-desktop-update-check', { detail: " + detail +
         " }))";
}

}  // namespace kelmo::testing
