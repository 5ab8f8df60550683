/*
 * Runs replace_file on real files and checks that the new program ends up in place with the old
 * mode, or that the old one is still there untouched. The fixture lays out an old program; a test
 * then hands over the system's own calls or a FileCalls copy in which single calls are swapped for
 * failing ones. Afterwards the target's content, its mode and the names in its folder are
 * compared, and the names give away a leftover temporary. The last test goes through
 * Updater::install, which takes its target from the APPIMAGE environment variable.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "platform/updater/install.hpp"
#include "platform/updater/updater.hpp"
#include "support/updater.hpp"

namespace {

namespace fs = std::filesystem;
using kelmo::platform::updater::Error;
using kelmo::platform::updater::FileCalls;
using kelmo::platform::updater::replace_file;
using kelmo::platform::updater::system_file_calls;
using namespace kelmo::testing;

const std::string kOld = "#!/bin/sh\necho old program\n";
// With 300044 bytes against the 27 of kOld, a write that stops early shows up when the content is
// compared.
const std::string kNew =
    "#!/bin/sh\necho new program, somewhat longer\n" + std::string(300000, 'n');

// A set makes the comparison independent of the order in which directory_iterator yields entries.
// Hidden files and dangling links are listed too, so a leftover temporary shows whatever its name
// is.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions(); }

class UpdaterInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // Other users must be able to pass through this folder: the child in
    // AFolderThatCannotBeWrittenLeavesTheOldFile may run as user 65534 and still has to reach
    // apps.
    fs::permissions(dir_.path(), fs::perms(0755));
    app_dir_ = dir_.path() / "apps";
    fs::create_directory(app_dir_);
    target_ = app_dir_ / "Kelmo.AppImage";
    write_file(target_, kOld);
    // An uncommon mode on purpose: under a umask of 022 a new file would get 0644 or 0755, so
    // finding 0751 after an install shows that the mode was carried over.
    fs::permissions(target_, fs::perms(0751));
  }

  // The old program is there byte for byte, with its mode, and nothing else beside it.
  void expect_old_untouched() {
    EXPECT_EQ(read_file(target_), kOld);
    EXPECT_EQ(mode_of(target_), fs::perms(0751));
    EXPECT_EQ(names_in(app_dir_), std::set<std::string>{"Kelmo.AppImage"});
  }

  TempDir dir_;
  fs::path app_dir_;
  fs::path target_;
};

TEST_F(UpdaterInstall, ReplacesTheFileAndKeepsItsMode) {
  ASSERT_TRUE(replace_file(target_, bytes_of(kNew)).has_value());
  EXPECT_EQ(read_file(target_), kNew);
  EXPECT_EQ(mode_of(target_), fs::perms(0751));
  EXPECT_EQ(names_in(app_dir_), std::set<std::string>{"Kelmo.AppImage"});
}

TEST_F(UpdaterInstall, FollowsASymbolicLinkToItsTarget) {
  const fs::path links = dir_.path() / "bin";
  fs::create_directory(links);
  // A relative link counts from the folder that holds it, here bin. Resolved from the folder of
  // kelmo-again, one level up, the same text would lead to a wrong place.
  fs::create_symlink("../apps/Kelmo.AppImage", links / "kelmo");
  fs::create_symlink(links / "kelmo", dir_.path() / "kelmo-again");  // a chain of links

  ASSERT_TRUE(replace_file(dir_.path() / "kelmo-again", bytes_of(kNew)).has_value());
  EXPECT_TRUE(fs::is_symlink(links / "kelmo"));
  EXPECT_EQ(fs::read_symlink(links / "kelmo"), "../apps/Kelmo.AppImage");
  EXPECT_EQ(read_file(target_), kNew);
  EXPECT_EQ(mode_of(target_), fs::perms(0751));
  EXPECT_EQ(names_in(app_dir_), std::set<std::string>{"Kelmo.AppImage"});
  EXPECT_EQ(names_in(links), std::set<std::string>{"kelmo"});
}

// Counts the calls of the half-way write below. It lives outside the lambda because that captures
// nothing, and it must be 0 before a run.
int g_writes = 0;

// A file system without unnamed files: the install falls back to a named temporary.
FileCalls without_unnamed_files() {
  FileCalls calls = system_file_calls();
  calls.openat = [](int dir, const char* name, int flags, mode_t mode) {
    // O_TMPFILE contains the bits of O_DIRECTORY, so the whole mask is compared; a plain "flags &
    // O_TMPFILE" would also refuse the opening of a folder.
    if ((flags & O_TMPFILE) == O_TMPFILE) return errno = EOPNOTSUPP, -1;
    return ::openat(dir, name, flags, mode);
  };
  return calls;
}

TEST_F(UpdaterInstall, WithoutUnnamedFilesANamedTemporaryIsRenamedIntoPlace) {
  ASSERT_TRUE(replace_file(target_, bytes_of(kNew), without_unnamed_files()).has_value());
  EXPECT_EQ(read_file(target_), kNew);
  EXPECT_EQ(mode_of(target_), fs::perms(0751));
  EXPECT_EQ(names_in(app_dir_), std::set<std::string>{"Kelmo.AppImage"});
}

TEST_F(UpdaterInstall, AFailingStepLeavesTheOldFileAndNoTemporary) {
  const struct {
    const char* name;
    // A plain function pointer, so these lambdas cannot capture; they change the calls through
    // their argument.
    void (*fail)(FileCalls&);
    const char* error;
  } cases[] = {
      {"disk full at once",
       [](FileCalls& c) {
         // The comma sets errno first and then yields -1, which is how a failed system call
         // reports.
         c.write = [](int, const void*, std::size_t) -> ssize_t { return errno = ENOSPC, -1; };
       },
       "could not write the new file beside"},
      {"disk full half-way",
       [](FileCalls& c) {
         // Asked for 300044 bytes, the first call writes 150022 and says so; the next one fails.
         // The return type is spelled out because ::write gives ssize_t and the other return an
         // int.
         c.write = [](int fd, const void* b, std::size_t n) -> ssize_t {
           if (g_writes++ == 0) return ::write(fd, b, n / 2);
           return errno = ENOSPC, -1;
         };
       },
       "No space left on device"},
      {"write makes no progress",
       [](FileCalls& c) { c.write = [](int, const void*, std::size_t) -> ssize_t { return 0; }; },
       "could not write the new file beside"},
      {"mode refused",
       [](FileCalls& c) { c.fchmod = [](int, mode_t) { return errno = EPERM, -1; }; },
       "could not set the mode of the new file beside"},
      {"flush fails", [](FileCalls& c) { c.fsync = [](int) { return errno = EIO, -1; }; },
       "could not flush the new file beside"},
      {"rename fails",
       [](FileCalls& c) {
         // The same error is expected with and without unnamed files, so both ways have to go
         // through renameat, and neither may leave a name behind when it fails.
         c.renameat = [](int, const char*, int, const char*) { return errno = EXDEV, -1; };
       },
       "could not move the new file over"},
  };
  // Six failures in two ways of creating the file make twelve runs. They share one target, so the
  // check at the end of a run also vouches for the start of the next.
  for (const bool unnamed : {true, false}) {
    for (const auto& c : cases) {
      const std::string name = std::string(c.name) + (unnamed ? "" : ", named temporary");
      FileCalls calls = unnamed ? system_file_calls() : without_unnamed_files();
      c.fail(calls);
      // Without this reset the half-way case would fail at its first write in the second round and
      // leave no partly written file to clean up.
      g_writes = 0;
      const auto result = replace_file(target_, bytes_of(kNew), calls);
      ASSERT_FALSE(result.has_value()) << name;
      // The half-way case looks for the system's message for ENOSPC, so errno has to survive any
      // clean-up done before the text is built.
      EXPECT_NE(result.error().find(c.error), std::string::npos) << name << ": " << result.error();
      EXPECT_NE(result.error().find(target_.string()), std::string::npos) << result.error();
      expect_old_untouched();
    }
  }
}

TEST_F(UpdaterInstall, AFolderThatCannotBeWrittenLeavesTheOldFile) {
  fs::permissions(app_dir_, fs::perms(0555));
  // Root may write anywhere: the install runs in a child that gives up root first.
  int pipe_fds[2];
  // The child's error text comes back through this pipe, since memory is not shared after fork.
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // The group goes first: once the user id is given up, the process may no longer change its
    // group. Exit code 3 tells this failure from a failed install.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(3);
    const auto result = replace_file(target_, bytes_of(kNew));
    const std::string text = result ? "" : result.error();
    if (::write(pipe_fds[1], text.data(), text.size()) < 0) _exit(4);
    // _exit skips the exit handlers and stdio buffers copied from the test process, which would
    // otherwise run or be flushed twice.
    _exit(result ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[512];
  // Reading goes on until the child's end closes, and it comes before waitpid so that a full pipe
  // cannot block the child. The parent must have closed its own write end, or the end would not be
  // seen.
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Restored before the assertions, because a failing ASSERT leaves the test at once and the
  // folder's entries could then not be deleted.
  fs::permissions(app_dir_, fs::perms(0755));
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 1) << "the install did not fail: " << text;
  EXPECT_EQ(text, "could not create a file beside " + target_.string() + ": Permission denied");
  expect_old_untouched();
}

TEST_F(UpdaterInstall, NoRegularFileToReplace) {
  const auto missing = replace_file(app_dir_ / "missing.AppImage", bytes_of(kNew));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("could not find"), std::string::npos) << missing.error();
  fs::create_symlink("nowhere", app_dir_ / "dangling");
  EXPECT_FALSE(replace_file(app_dir_ / "dangling", bytes_of(kNew)).has_value());
  // names_in would list the dangling link, and expect_old_untouched below accepts nothing but the
  // program.
  fs::remove(app_dir_ / "dangling");
  const auto folder = replace_file(app_dir_, bytes_of(kNew));
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), app_dir_.string() + " is not a regular file");
  expect_old_untouched();
}

TEST_F(UpdaterInstall, UpdaterInstallsOverTheAppImageItRunsFrom) {
  const MinisignKey key = make_minisign_key(dir_.path(), "release");
  kelmo::platform::updater::Options options;
  options.endpoints = {"https://127.0.0.1/latest.json"};
  options.pubkey = base64(key.public_text());
  options.current_version = "0.4.0";
  auto updater = kelmo::platform::updater::Updater::build(options);
  ASSERT_TRUE(updater.has_value()) << updater.error().text;
  kelmo::platform::updater::Update update;
  update.version = "0.5.0";

  ::unsetenv("APPIMAGE");
  // APPIMAGE is cleared first so that a value inherited from the environment cannot lead the
  // install to some other file.
  auto result = updater->install(update, bytes_of(kNew));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, Error::Kind::Install);
  EXPECT_EQ(result.error().text,
            "Could not install update 0.5.0: APPIMAGE does not name the running AppImage");

  fs::create_symlink(target_, dir_.path() / "Kelmo-latest.AppImage");
  ::setenv("APPIMAGE", (dir_.path() / "Kelmo-latest.AppImage").c_str(), 1);
  result = updater->install(update, bytes_of(kNew));
  ::unsetenv("APPIMAGE");
  // The variable is already unset here, so a failing assertion does not pass it on to later tests
  // in this process.
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(read_file(target_), kNew);
  EXPECT_EQ(mode_of(target_), fs::perms(0751));
}

}  // namespace
