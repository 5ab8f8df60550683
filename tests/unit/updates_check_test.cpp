// check_and_download, the tray check and the background loop against a local HTTPS service with a
// package signed by the real minisign: what reaches Pending, the page, the tray hooks and
// standard error.
#include <gtest/gtest.h>

#include <regex>
#include <stdlib.h>

#include <condition_variable>

#include "updates/appimage.hpp"
#include "updates/check.hpp"
#include "updates/commands.hpp"
#include "support/updates.hpp"

namespace kelmo::testing {
namespace {

namespace updates = kelmo_lib::updates;
using platform::runtime::Task;
using Strings = std::vector<std::string>;

const std::string kDownloading = check_event(R"({"state":"downloading","version":"0.5.0"})");
const std::string kChecking = check_event(R"({"state":"checking","version":null})");
const std::string kLatestEvent = check_event(R"({"state":"latest","version":null})");
const std::string kErrorEvent = check_event(R"({"state":"error","version":null})");
const std::string kReadyTooltip = "tooltip:Kelmo — update 0.5.0 ready";

TEST(IsAppimage, PresentWhateverItsValue) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {nullptr, false}, {"", true}, {"/opt/Kelmo.AppImage", true}};
  for (const auto& [value, expected] : cases) {
    if (value)
      ::setenv("APPIMAGE", value, 1);
    else
      ::unsetenv("APPIMAGE");
    EXPECT_EQ(updates::is_appimage(), expected) << (value ? value : "(unset)");
  }
  ::unsetenv("APPIMAGE");
}

// curl's connect errors carry the time they took ("after 0 ms"), which differs between two tries.
std::string without_timing(std::string text) {
  return std::regex_replace(text, std::regex(" after [0-9]+ ms"), " after N ms");
}

class CheckAndDownload : public UpdatesTest {
 protected:
  updates::CheckResult check() {
    return run<updates::CheckResult>(
        [this] { return updates::check_and_download(*runtime, app.handle); });
  }
};

TEST_F(CheckAndDownload, OutcomesReachPendingThePageAndTheTray) {
  struct Case {
    std::string what, manifest_url;
    std::optional<std::string> version;  // the result's version; none: no update or an error
    bool error;                          // the facility's own text for this manifest is the error
    Strings scripts, shell;
  };
  const std::vector<Case> cases = {
      {"newer release",
       service().manifest_url(kLatest),
       kNewVersion,
       false,
       {kDownloading, kAnnounce050},
       {kReadyTooltip, "ready:0.5.0"}},
      {"nothing newer", service().manifest_url(kSame), std::nullopt, false, {}, {}},
      {"tampered package",
       service().manifest_url(kTampered),
       std::nullopt,
       true,
       {kDownloading},
       {}},
      {"package answers 404",
       service().manifest_url(kPackage404),
       std::nullopt,
       true,
       {kDownloading},
       {}},
      {"manifest not JSON", service().manifest_url(kNotJson), std::nullopt, true, {}, {}},
      {"manifest unreachable", "https://127.0.0.1:1/latest.json", std::nullopt, true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    app.handle.state<updates::Pending>().update.reset();
    use_url(c.manifest_url);
    auto result = check();
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(without_timing(result.error()),
                without_timing(service().facility_error(c.manifest_url)));
      EXPECT_EQ(updates::pending_version(app.handle), std::nullopt);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, c.version);
      EXPECT_EQ(updates::pending_version(app.handle), c.version);
    }
    EXPECT_EQ(take_scripts(), c.scripts);
    EXPECT_EQ(shell.take(), c.shell);
    EXPECT_FALSE(updates::UPDATE_IN_PROGRESS.load());
  }
  // The stored bytes are the verified package, whole.
  use_manifest(kLatest);
  ASSERT_TRUE(check().has_value());
  const auto& pending = app.handle.state<updates::Pending>().update;
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(std::string(pending->bytes.begin(), pending->bytes.end()), service().package());
  EXPECT_EQ(pending->update.download_url.substr(pending->update.download_url.rfind('/')),
            "/Kelmo-0.5.0.AppImage");
}

TEST_F(CheckAndDownload, APendingUpdateAnswersAtOnceWithoutTheFlagOrTheNetwork) {
  use_manifest(kLatest);
  store_pending("0.6.0", "bytes");
  updates::UPDATE_IN_PROGRESS.store(true);  // the shortcut comes before the flag
  auto result = check();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, "0.6.0");
  EXPECT_TRUE(updates::UPDATE_IN_PROGRESS.load());
  EXPECT_EQ(service().take_requests(), Strings{});
  EXPECT_EQ(take_scripts(), Strings{});
  EXPECT_EQ(shell.take(), Strings{});
}

TEST_F(CheckAndDownload, ASecondCheckWhileOneDownloadsIsRefusedAndChangesNothing) {
  use_manifest(kGated);
  std::promise<updates::CheckResult> first;
  auto first_done = first.get_future();
  runtime->spawn([this, &first]() -> Task<void> {
    first.set_value(co_await updates::check_and_download(*runtime, app.handle));
  });
  // The first check is downloading once the page has the "downloading" event.
  for (int i = 0; i < 6000 && app.backend->main()->scripts().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(app.backend->main()->scripts(), Strings{kDownloading});

  auto second = check();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "Already checking for updates.");
  EXPECT_TRUE(updates::UPDATE_IN_PROGRESS.load());

  service().open_gate();
  ASSERT_EQ(first_done.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  auto result = first_done.get();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, kNewVersion);
  EXPECT_FALSE(updates::UPDATE_IN_PROGRESS.load());
  EXPECT_EQ(take_scripts(), (Strings{kDownloading, kAnnounce050}));
  // One manifest and one package request: the refused check asked nothing.
  EXPECT_EQ(service().take_requests().size(), 2u);
}

class TrayUpdateCheck : public UpdatesTest {};

TEST_F(TrayUpdateCheck, ReportsToThePageTheTooltipAndStandardError) {
  struct Case {
    std::string what;
    std::optional<std::string> appimage;
    std::string manifest;
    bool pending, busy;  // an update already pending; another check holding the flag
    Strings scripts, shell;
    std::string stderr_text;  // "facility" for the facility's own text of the manifest
  };
  const std::string checking = "tooltip:Kelmo — checking for updates…";
  const std::vector<Case> cases = {
      {"newer release",
       "",
       kLatest,
       false,
       false,
       {kChecking, kDownloading, kAnnounce050},
       {checking, kReadyTooltip, "ready:0.5.0"},
       ""},
      {"nothing newer",
       "",
       kSame,
       false,
       false,
       {kChecking, kLatestEvent},
       {checking, "tooltip:Kelmo — up to date"},
       ""},
      {"failed check",
       "",
       kNotJson,
       false,
       false,
       {kChecking, kErrorEvent},
       {checking, "tooltip:Kelmo"},
       "facility"},
      {"another check runs",
       "",
       kLatest,
       false,
       true,
       {kChecking, kErrorEvent},
       {checking, "tooltip:Kelmo"},
       "[kelmo] update check: Already checking for updates.\n"},
      {"already pending", "", kLatest, true, false, {kChecking}, {checking}, ""},
      {"not an AppImage", std::nullopt, kLatest, false, false, {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.appimage)
      ::setenv("APPIMAGE", c.appimage->c_str(), 1);
    else
      ::unsetenv("APPIMAGE");
    app.handle.state<updates::Pending>().update.reset();
    if (c.pending) store_pending(kNewVersion, "bytes");
    updates::UPDATE_IN_PROGRESS.store(c.busy);
    use_manifest(c.manifest);

    ::testing::internal::CaptureStderr();
    run<int>([this]() -> Task<int> {
      co_await updates::tray_update_check(*runtime, app.handle);
      co_return 0;
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    const Strings requests = service().take_requests();

    EXPECT_EQ(take_scripts(), c.scripts);
    EXPECT_EQ(shell.take(), c.shell);
    const std::string expected_err =
        c.stderr_text == "facility"
            ? "[kelmo] update check: " +
                  service().facility_error(service().manifest_url(c.manifest)) + "\n"
            : c.stderr_text;
    EXPECT_EQ(err, expected_err);
    EXPECT_EQ(requests.empty(), c.pending || c.busy || !c.appimage) << requests.size();
  }
}

// The background loop with its waits handed to the test: each wait records what was done before
// it, and the third never ends.
class BackgroundLoop : public UpdatesTest {
 protected:
  struct Wait {
    std::chrono::seconds pause;
    std::size_t requests;                // made since the previous wait
    std::optional<std::string> pending;  // Pending's version at the wait
  };

  std::vector<Wait> run_loop(std::size_t waits) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Wait> seen;
    updates::Sleep sleep = [&, this](std::chrono::seconds pause) -> Task<void> {
      {
        std::lock_guard lock(mutex);
        seen.push_back(
            {pause, service().take_requests().size(), updates::pending_version(app.handle)});
        changed.notify_all();
        if (seen.size() < waits) co_return;
      }
      co_await runtime->sleep_for(std::chrono::hours(24));
    };
    runtime->spawn(
        [this, sleep]() { return updates::background_update_loop(*runtime, app.handle, sleep); });
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::minutes(2), [&] { return seen.size() >= waits; });
    auto out = seen;
    lock.unlock();
    runtime.reset();  // ends the waiting loop before `seen` goes
    return out;
  }
};

TEST_F(BackgroundLoop, FirstChecksAfterEightSecondsThenFourHoursAfterEachCheckEnds) {
  ::setenv("APPIMAGE", "", 1);
  use_manifest(kLatest);
  auto waits = run_loop(3);
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_EQ(waits[0].pause, std::chrono::seconds(8));
  EXPECT_EQ(waits[0].requests, 0u);
  EXPECT_EQ(waits[0].pending, std::nullopt);
  // The pause starts once the download has been stored.
  EXPECT_EQ(waits[1].pause, std::chrono::seconds(14'400));
  EXPECT_EQ(waits[1].requests, 2u);
  EXPECT_EQ(waits[1].pending, kNewVersion);
  // With an update pending, the next check asks nothing.
  EXPECT_EQ(waits[2].pause, std::chrono::seconds(14'400));
  EXPECT_EQ(waits[2].requests, 0u);
}

TEST_F(BackgroundLoop, AFailedCheckGoesToStandardErrorAndTheLoopGoesOn) {
  ::setenv("APPIMAGE", "", 1);
  use_manifest(kPackage404);
  ::testing::internal::CaptureStderr();
  auto waits = run_loop(3);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_EQ(waits[2].requests, 2u);  // manifest and package again, four hours on
  const std::string line =
      "[kelmo] update check: " + service().facility_error(service().manifest_url(kPackage404)) +
      "\n";
  EXPECT_EQ(err, line + line);
  EXPECT_NE(line.find("404"), std::string::npos) << line;
  // Only "downloading" reached the page: a failed background check sends nothing more.
  EXPECT_EQ(take_scripts(), (Strings{kDownloading, kDownloading}));
  EXPECT_EQ(shell.take(), Strings{});
}

}  // namespace
}  // namespace kelmo::testing
