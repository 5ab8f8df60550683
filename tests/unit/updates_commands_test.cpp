// The three page commands through the command registry, as the page gets their answers, the
// announcement of a ready update, and the install that replaces the AppImage and relaunches it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <thread>

#include "platform/ipc/command_registry.hpp"
#include "platform/json/value.hpp"
#include "updates/check.hpp"
#include "updates/commands.hpp"
#include "updates/subsystem.hpp"
#include "updates_support.hpp"

namespace kelmo::testing {
namespace {

namespace fs = std::filesystem;
namespace updates = kelmo_lib::updates;
using Strings = std::vector<std::string>;

// Puts a command registry on top of the base fixture. The registry is built on *runtime, so it is
// created after the base SetUp and destroyed before the base TearDown.
class UpdateCommands : public UpdatesTest {
 protected:
  void SetUp() override {
    UpdatesTest::SetUp();
    registry = std::make_unique<platform::ipc::CommandRegistry>(*runtime);
    updates::add_commands(*registry);
  }
  void TearDown() override {
    registry.reset();
    UpdatesTest::TearDown();
  }

  // The answer as the page receives it: the JSON text, or "error: " and the error text.
  std::string invoke(const std::string& command) {
    // The answer comes through a callback that may run after invoke_handler has returned. The
    // future turns this into a blocking call that gives up after two minutes with "(no answer)", a
    // text no test expects.
    std::promise<platform::ipc::Answer> answered;
    auto answer = answered.get_future();
    platform::ipc::Invocation invocation{
        command, platform::json::Value::object(), "main",
        [&answered](platform::ipc::Answer a) { answered.set_value(std::move(a)); }};
    EXPECT_TRUE(registry->invoke_handler(app.handle, invocation)) << command;
    if (answer.wait_for(std::chrono::minutes(2)) != std::future_status::ready) return "(no answer)";
    auto a = answer.get();
    return a ? platform::json::write_compact(*a) : "error: " + a.error();
  }

  std::unique_ptr<platform::ipc::CommandRegistry> registry;
};

// Ties announcement_script to the constant that the other tests compare the page's scripts with.
TEST(Announcement, TheScriptSetsTheDesktopObjectThenDispatchesTheEvent) {
  EXPECT_EQ(updates::announcement_script("0.5.0"), kAnnounce050);
}

TEST_F(UpdateCommands, UpdateCheckAnswers) {
  struct Case {
    std::string what;
    bool appimage;
    std::string manifest;
    bool pending;
    std::string answer;  // "facility": the facility's error text for the manifest
    Strings scripts;
    // Whether the command should contact the service at all; it is false both without an AppImage
    // and with an update already pending.
    bool asks_service;
  };
  const std::vector<Case> cases = {
      {"not an AppImage", false, kLatest, false, R"({"state":"unsupported"})", {}, false},
      {"nothing newer", true, kSame, false, R"({"state":"latest"})", {}, true},
      {"downloaded now",
       true,
       kLatest,
       false,
       R"({"state":"ready","version":"0.5.0"})",
       {check_event(R"({"state":"downloading","version":"0.5.0"})"), kAnnounce050},
       true},
      {"pending before", true, kLatest, true, R"({"state":"ready","version":"0.5.0"})", {}, false},
      {"failed check",
       true,
       kTampered,
       false,
       "facility",
       {check_event(R"({"state":"downloading","version":"0.5.0"})")},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The environment is shared by the whole process, so each row sets or clears the variable
    // instead of inheriting it from the row before.
    if (c.appimage)
      ::setenv("APPIMAGE", "", 1);
    else
      ::unsetenv("APPIMAGE");
    // The "downloaded now" row leaves an update stored. Without this reset, "failed check" would
    // find one pending and answer "ready" without trying the tampered package.
    app.handle.state<updates::Pending>().update.reset();
    if (c.pending) store_pending(kNewVersion, "bytes");
    use_manifest(c.manifest);

    const std::string answer = invoke("update_check");
    // The requests are taken before facility_error is called, so any that helper makes are not
    // counted as the command's.
    EXPECT_EQ(service().take_requests().empty(), !c.asks_service);
    EXPECT_EQ(answer, c.answer == "facility"
                          ? "error: " + service().facility_error(service().manifest_url(c.manifest))
                          : c.answer);
    EXPECT_EQ(take_scripts(), c.scripts);
  }
}

TEST_F(UpdateCommands, UpdateStatusAnnouncesAgainEveryTime) {
  EXPECT_EQ(invoke("update_status"), "null");
  EXPECT_EQ(take_scripts(), Strings{});
  EXPECT_EQ(shell.take(), Strings{});

  store_pending(kNewVersion, "bytes");
  // Two calls show that asking for the status neither uses up the pending update nor remembers
  // that it was already announced.
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(invoke("update_status"), R"("0.5.0")");
    EXPECT_EQ(take_scripts(), Strings{kAnnounce050});
    EXPECT_EQ(shell.take(), (Strings{"tooltip:Kelmo — update 0.5.0 ready", "ready:0.5.0"}));
  }

  // Without the window the tray is still told.
  app.backend->set_main_open(false);
  EXPECT_EQ(invoke("update_status"), R"("0.5.0")");
  EXPECT_EQ(take_scripts(), Strings{});
  EXPECT_EQ(shell.take(), (Strings{"tooltip:Kelmo — update 0.5.0 ready", "ready:0.5.0"}));
}

// Adds a temporary directory for the AppImage. TearDown stops the registry and the base fixture
// first and removes the directory last, so it is still there while they shut down.
class UpdateInstall : public UpdateCommands {
 protected:
  void SetUp() override {
    UpdateCommands::SetUp();
    dir = std::make_unique<test::TempDir>();
    use_manifest(kLatest);
  }
  void TearDown() override {
    UpdateCommands::TearDown();
    dir.reset();
  }
  std::unique_ptr<test::TempDir> dir;
};

TEST_F(UpdateInstall, NothingPendingIsAnErrorAndChangesNothing) {
  ::setenv("APPIMAGE", (dir->path() / "Kelmo.AppImage").c_str(), 1);
  // The empty lists below show that the refusal comes before any "quitting" notice or exit
  // request.
  EXPECT_EQ(invoke("update_install"), "error: No update is ready.");
  EXPECT_EQ(shell.take(), Strings{});
  EXPECT_EQ(app.backend->exits(), std::vector<int>{});
}

TEST_F(UpdateInstall, AFailedInstallDropsTheUpdateAndKeepsRunning) {
  // A folder where the AppImage should be: the facility cannot replace it.
  const fs::path target = dir->path() / "Kelmo.AppImage";
  fs::create_directory(target);
  ::setenv("APPIMAGE", target.c_str(), 1);
  store_pending(kNewVersion, "#!/bin/sh\n");
  const std::string answer = invoke("update_install");
  EXPECT_TRUE(answer.starts_with("error: ")) << answer;
  // "error: " is seven characters long, so this demands some text from the facility after it.
  EXPECT_GT(answer.size(), 7u);
  EXPECT_TRUE(fs::is_directory(target));
  // A null status means the failed install also removed the pending update, so another attempt
  // needs a new check first.
  EXPECT_EQ(invoke("update_status"), "null");
  EXPECT_EQ(shell.take(), Strings{});
  EXPECT_EQ(app.backend->exits(), std::vector<int>{});
}

TEST_F(UpdateInstall, ReplacesTheAppImageRelaunchesItWithOnlyAfterUpdateAndExits) {
  const fs::path target = dir->path() / "Kelmo.AppImage";
  const fs::path seen = dir->path() / "relaunched";
  test::write_file(target, "old program");
  ::chmod(target.c_str(), 0750);
  // The new program writes its argument count and arguments.
  const std::string program = "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + seen.string() +
                              ".tmp'\nmv '" + seen.string() + ".tmp' '" + seen.string() + "'\n";
  ::setenv("APPIMAGE", target.c_str(), 1);
  store_pending(kNewVersion, program);

  EXPECT_EQ(invoke("update_install"), "null");
  EXPECT_EQ(test::read_file(target), program);
  // The replacement must take over the mode of the old file, 0750 here. Without the execute bit
  // the relaunch could not work.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0750));
  // The script writes to a ".tmp" name and then renames it, so once this file exists its content
  // is complete. The loop polls for about a minute, 6000 times 10 ms.
  for (int i = 0; i < 6000 && !fs::exists(seen); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(seen)) << "the new program did not start";
  // The first line is the argument count, so "1" proves that --after-update is passed alone.
  EXPECT_EQ(test::read_file(seen), "1\n--after-update\n");
  EXPECT_EQ(shell.take(), Strings{"quitting"});
  EXPECT_EQ(app.backend->exits(), std::vector<int>{0});

  // Taken out: a second install right after finds nothing.
  EXPECT_EQ(invoke("update_install"), "error: No update is ready.");
  // exits() keeps its history, unlike take(), so a single 0 means the refused install asked for no
  // second exit.
  EXPECT_EQ(app.backend->exits(), std::vector<int>{0});
}

}  // namespace
}  // namespace kelmo::testing
