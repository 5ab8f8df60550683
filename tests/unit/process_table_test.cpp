/*
 * Checks a table of running processes that is refreshed from a proc directory while reading as few
 * files as it can. With a fake tree, a test sets the uptime, refreshes, changes the tree and
 * refreshes again; the fake uptime acts as the clock, so processes age without any waiting. The
 * table's count of reads shows what a refresh cost. Two tests use the real proc directory and a
 * real child process instead, and the last one covers the repair of invalid UTF-8.
 */
#include "platform/process/process_table.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/process/text.hpp"
#include "support/proc_tree.hpp"

// POSIX leaves this declaration to the program; posix_spawn gets it below so that the child
// inherits the environment.
extern char** environ;

namespace {

using kelmo::platform::process::Pid;
using kelmo::platform::process::Process;
using kelmo::platform::process::ProcessTable;
using kelmo::testing::cmdline_of;
using kelmo::testing::FakeProcess;
using kelmo::testing::FakeProcTree;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<Pid> pids_of(const ProcessTable& table) {
  std::vector<Pid> out;
  for (const Process& p : table.processes()) out.push_back(p.pid);
  return out;
}

struct CmdlineCase {
  const char* label;
  std::string raw;
  std::vector<std::string> args;
};

TEST(ProcessTable, SplitsCommandLinesAndReplacesInvalidUtf8) {
  // The explicit lengths keep the NULs that a plain literal would be cut at. A final NUL ends the
  // last argument and starts no new one: "a\0\0b\0" gives "a", "" and "b", while a lone NUL gives
  // one empty argument.
  const std::vector<CmdlineCase> cases = {
      {"none", std::string(), {}},
      {"one", std::string("a\0", 2), {"a"}},
      {"two", std::string("a\0b c\0", 6), {"a", "b c"}},
      {"empty first", std::string("\0x\0", 3), {"", "x"}},
      {"only empty", std::string("\0", 1), {""}},
      {"no final nul", "rewritten title", {"rewritten title"}},
      {"inner empty", std::string("a\0\0b\0", 5), {"a", "", "b"}},
      {"invalid byte",
       std::string("\xff"
                   "game\0",
                   6),
       {"\xEF\xBF\xBDgame"}},
      {"cut sequence",
       std::string("a\xE1\x80"
                   "b\0",
                   5),
       {"a\xEF\xBF\xBD"
        "b"}},
      {"valid non-ascii", cmdline_of({"Σπίτι.exe"}), {"Σπίτι.exe"}},
  };
  FakeProcTree tree;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    tree.add({static_cast<Pid>(100 + i), "p", cases[i].raw, std::nullopt, 0});
  }
  ProcessTable table(tree.root());
  table.refresh_all();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Process* p = table.find(static_cast<Pid>(100 + i));
    ASSERT_NE(p, nullptr) << cases[i].label;
    EXPECT_EQ(p->cmd, cases[i].args) << cases[i].label;
  }
}

TEST(ProcessTable, ReadsExecutableLinksWhenThereAreAny) {
  FakeProcTree tree;
  tree.add({10, "native", cmdline_of({"/usr/bin/native"}), "/usr/bin/native", 0});
  tree.add({11, "kthreadd", "", std::nullopt, 0});
  tree.add({12, "odd", cmdline_of({"odd"}), std::string("/opt/\xff/odd"), 0});
  tree.add({13, "gone", cmdline_of({"gone"}), "/usr/bin/gone (deleted)", 0});
  ProcessTable table(tree.root());
  table.refresh_all();
  EXPECT_EQ(table.find(10)->exe, "/usr/bin/native");
  // A missing link gives an empty optional, not an empty path.
  EXPECT_EQ(table.find(11)->exe, std::nullopt);
  EXPECT_THAT(table.find(11)->cmd, IsEmpty());
  EXPECT_EQ(table.find(12)->exe, "/opt/\xEF\xBF\xBD/odd");
  EXPECT_EQ(table.find(13)->exe, "/usr/bin/gone (deleted)");
}

TEST(ProcessTable, ListsOnlyProcessDirectoriesInIdOrder) {
  FakeProcTree tree;
  // Added out of order, so that the sorted result can't come from the order of creation.
  for (Pid pid : {300, 7, 42}) tree.add({pid, "p", cmdline_of({"p"}), std::nullopt, 0});
  std::filesystem::create_directories(tree.root() / "sys");
  // A number but no process id, while "12a" merely starts with digits.
  std::filesystem::create_directories(tree.root() / "0");
  std::filesystem::create_directories(tree.root() / "12a");
  tree.set_uptime(100);
  ProcessTable table(tree.root());
  table.refresh_all();
  EXPECT_THAT(pids_of(table), ElementsAre(7, 42, 300));
  EXPECT_EQ(table.find(8), nullptr);
}

TEST(ProcessTable, DropsEndedProcessesAndAddsNewOnes) {
  FakeProcTree tree;
  tree.set_uptime(1000);
  tree.add({1, "init", cmdline_of({"/sbin/init"}), "/sbin/init", 0});
  tree.add({2, "old", cmdline_of({"old"}), std::nullopt, 0});
  ProcessTable table(tree.root());
  table.refresh_all();
  tree.remove(2);
  tree.add({3, "new", cmdline_of({"new"}), std::nullopt, 995});
  table.refresh_all();
  EXPECT_THAT(pids_of(table), ElementsAre(1, 3));
  EXPECT_THAT(table.find(3)->cmd, ElementsAre("new"));
}

TEST(ProcessTable, UnchangedOldProcessesCostOnlyTheListing) {
  FakeProcTree tree;
  tree.set_uptime(50000);
  // Started at 10 with the uptime at 50000, these are far too old to be re-read for their age.
  for (Pid pid = 1; pid <= 50; ++pid) tree.add({pid, "p", cmdline_of({"p"}), "/bin/p", 10});
  ProcessTable table(tree.root());
  table.refresh_all();
  EXPECT_EQ(table.reads(), 1 + 50 * 2u);  // uptime, then cmdline and exe of each
  tree.set_uptime(50010);
  table.refresh_all();  // the start times of what ran before the first refresh are learnt once
  // The first refresh made 101 reads; the second adds the uptime and one start time for each
  // process, 152 in total.
  EXPECT_EQ(table.reads(), 1 + 50 * 2u + 1 + 50);
  for (int i = 1; i <= 5; ++i) {
    const auto before = table.reads();
    tree.set_uptime(50010 + 10 * i);
    table.refresh_all();
    EXPECT_EQ(table.reads() - before, 1u) << "refresh " << i;
  }
}

// A process that replaces its program (a launcher chain exec'ing, Wine rewriting its arguments)
// keeps its id; what the table holds must follow it while that can still happen.
struct ExecCase {
  const char* label;
  double first_uptime;  // first refresh
  double start;         // process start (seconds since boot)
  bool seen_at_first;   // running at the first refresh (else it appears at the second)
  double exec_after;    // seconds after the refresh that first saw it
  double checked_at;    // seconds after that refresh, when the table is refreshed again
  bool followed;        // the new program is seen then
};

TEST(ProcessTable, FollowsAProgramReplacedWhileTheProcessIsYoung) {
  // The age at first sight decides: 3 or 5 seconds is young and gets read again after 10, while
  // 99990 seconds is old and keeps its entry at the next refresh, though not for good. Even a
  // young process is left alone within a second.
  const std::vector<ExecCase> cases = {
      {"young at start-up, next refresh", 1000, 997, true, 5, 10, true},
      {"old at start-up, next refresh", 100000, 10, true, 5, 10, false},
      {"old at start-up, much later", 100000, 10, true, 5, 100000, true},
      {"appears later, next refresh", 1000, 1005, false, 5, 10, true},
      {"appears later, four refreshes on", 1000, 1005, false, 35, 40, true},
      {"appears later, within a second", 1000, 1005, false, 0.2, 0.5, false},
  };
  for (const ExecCase& c : cases) {
    SCOPED_TRACE(c.label);
    FakeProcTree tree;
    tree.set_uptime(c.first_uptime);
    tree.add({1, "init", cmdline_of({"/sbin/init"}), "/sbin/init", 0});
    const FakeProcess launcher{77, "launcher", cmdline_of({"/usr/bin/launcher", "--run"}),
                               "/usr/bin/launcher", c.start};
    if (c.seen_at_first) tree.add(launcher);
    ProcessTable table(tree.root());
    table.refresh_all();
    double t = c.first_uptime;
    if (!c.seen_at_first) {
      // The launcher starts at 1005, between the refreshes at 1000 and 1010, so it is 5 seconds
      // old when first seen.
      t += 10;
      tree.set_uptime(t);
      tree.add(launcher);
      table.refresh_all();
    }
    ASSERT_NE(table.find(77), nullptr);
    ASSERT_THAT(table.find(77)->cmd, ElementsAre("/usr/bin/launcher", "--run"));
    // Refreshes every 10 seconds until the exec, as the scan loop does.
    const double seen = t;
    // An exec after 35 seconds leaves refreshes at 10, 20 and 30, and the check at 40 is the
    // fourth; an exec after 5 leaves none in between.
    while (t + 10 < seen + c.exec_after) {
      t += 10;
      tree.set_uptime(t);
      table.refresh_all();
    }
    tree.exec(77, cmdline_of({"Z:\\games\\Foo.exe"}), "/opt/wine/bin/wine64-preloader");
    tree.set_uptime(seen + c.checked_at);
    table.refresh_all();
    const Process* p = table.find(77);
    ASSERT_NE(p, nullptr);
    if (c.followed) {
      EXPECT_THAT(p->cmd, ElementsAre("Z:\\games\\Foo.exe"));
      EXPECT_EQ(p->exe, "/opt/wine/bin/wine64-preloader");
    } else {
      EXPECT_THAT(p->cmd, ElementsAre("/usr/bin/launcher", "--run"));
    }
  }
}

TEST(ProcessTable, ReadsAYoungProcessLessOftenAsItAges) {
  FakeProcTree tree;
  tree.set_uptime(1000);
  ProcessTable table(tree.root());
  table.refresh_all();
  // Added after the first refresh, so the loop's first round at 10 seconds discovers it.
  tree.add({5, "p", cmdline_of({"p"}), "/bin/p", 1000});
  std::vector<int> reread_at;
  for (int s = 10; s <= 600; s += 10) {
    tree.set_uptime(1000 + s);
    const auto before = table.reads();
    table.refresh_all();
    // One read goes to the uptime, so more than one means that the process was read.
    if (table.reads() - before > 1) reread_at.push_back(s);
  }
  ASSERT_FALSE(reread_at.empty());
  ASSERT_GE(reread_at.size(), 7u);
  EXPECT_EQ(reread_at.front(), 10);  // the refresh that first saw it
  // Then every refresh for its first fifty seconds, then at intervals that grow with its age.
  EXPECT_THAT(std::vector<int>(reread_at.begin() + 1, reread_at.begin() + 7),
              ElementsAre(20, 30, 40, 50, 60, 80));
  // Of 60 refreshes fewer than 20 may read the process, and the last two of those must lie more
  // than a minute apart.
  EXPECT_LT(reread_at.size(), 20u);
  EXPECT_GT(reread_at.back() - reread_at[reread_at.size() - 2], 60);
}

TEST(ProcessTable, NothingIsReReadWithoutAClock) {
  FakeProcTree tree;  // no uptime file
  tree.add({9, "p", cmdline_of({"before"}), std::nullopt, 0});
  ProcessTable table(tree.root());
  table.refresh_all();
  tree.exec(9, cmdline_of({"after"}), std::nullopt);
  // Without an uptime no age can be told, so the old arguments stay although the file has changed.
  table.refresh_all();
  EXPECT_THAT(table.find(9)->cmd, ElementsAre("before"));
}

TEST(ProcessTable, AnIdTakenOverByANewProcessIsReadAfresh) {
  FakeProcTree tree;
  tree.set_uptime(100000);
  tree.add({40, "old", cmdline_of({"/usr/bin/old"}), "/usr/bin/old", 10});
  ProcessTable table(tree.root());
  table.refresh_all();
  tree.set_uptime(100010);
  table.refresh_all();  // now known to be old: its age alone would not have it re-read
  // Unlike exec(), this puts another process with a later start time under the id. The table has
  // to notice that, although it would leave the old process alone at this refresh.
  tree.replace({40, "cs2", cmdline_of({"/games/cs2"}), "/games/cs2", 100015});
  tree.set_uptime(100020);
  table.refresh_all();
  EXPECT_THAT(table.find(40)->cmd, ElementsAre("/games/cs2"));
  EXPECT_EQ(table.find(40)->exe, "/games/cs2");
  EXPECT_EQ(table.short_name(40), "cs2");
}

TEST(ProcessTable, RefreshOfOneIdAddsReadsAndDrops) {
  FakeProcTree tree;
  tree.set_uptime(500);
  tree.add({21, "rpc-client", cmdline_of({"/usr/bin/client"}), "/usr/bin/client", 400});
  ProcessTable table(tree.root());
  const Process* p = table.refresh_pid(21);
  // Works without a refresh_all before it, and returns the same entry that find gives.
  ASSERT_NE(p, nullptr);
  EXPECT_THAT(p->cmd, ElementsAre("/usr/bin/client"));
  EXPECT_EQ(table.find(21), p);
  EXPECT_EQ(table.refresh_pid(22), nullptr);
  EXPECT_EQ(table.refresh_pid(0), nullptr);
  tree.remove(21);
  // An id that has ended gives null and also loses its entry in the table.
  EXPECT_EQ(table.refresh_pid(21), nullptr);
  EXPECT_EQ(table.find(21), nullptr);
  EXPECT_THAT(pids_of(table), IsEmpty());
}

TEST(ProcessTable, ShortNameIsReadOnDemandAndKept) {
  FakeProcTree tree;
  tree.add({3, "kworker/0:1", "", std::nullopt, 0});
  ProcessTable table(tree.root());
  table.refresh_all();
  // Counted from after the refresh, which leaves the name unread: the two calls together cost one
  // read.
  const auto before = table.reads();
  EXPECT_EQ(table.short_name(3), "kworker/0:1");
  EXPECT_EQ(table.short_name(3), "kworker/0:1");
  EXPECT_EQ(table.reads() - before, 1u);
  EXPECT_EQ(table.short_name(4), "");
}

TEST(ProcessTable, OwnProcessOnTheRealProcTable) {
  ProcessTable table;
  table.refresh_all();
  const Pid self = kelmo::platform::process::own_pid();
  EXPECT_EQ(self, static_cast<Pid>(::getpid()));
  const Process* p = table.find(self);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->exe);
  EXPECT_EQ(*p->exe, std::filesystem::read_symlink("/proc/self/exe").string());
  ASSERT_FALSE(p->cmd.empty());
  // Linux keeps at most 15 characters of a process name, so longer file names can be compared only
  // up to there.
  EXPECT_EQ(table.short_name(self).substr(0, 15),
            std::filesystem::path(*p->exe).filename().string().substr(0, 15));
  EXPECT_NE(table.refresh_pid(self), nullptr);
  EXPECT_EQ(table.refresh_pid(0x7ffffff0u), nullptr);
}

// Reads the file directly and not through a table, so waiting for the kernel does not refresh the
// table's entry. A file that can't be opened gives an empty string.
std::string real_cmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Polls for a change that the kernel makes (the exec itself), not for something the table does.
void wait_for_cmdline(pid_t pid, const std::string& prefix) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!real_cmdline(pid).starts_with(prefix)) {
    // ASSERT_LT returns from the function on failure, which is why the function has to be void.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never saw " << prefix;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The real kernel: a shell that exec's its last command keeps its id and becomes "sleep".
TEST(ProcessTable, FollowsARealExecOfAYoungProcess) {
  // Refreshed before the child exists, so that the child counts as one that appeared later.
  ProcessTable table;
  table.refresh_all();
  pid_t child = 0;
  // posix_spawn takes its arguments as char*, hence arrays and not literals. The first sleep gives
  // the table a second in which to see the shell.
  char sh[] = "/bin/sh", c[] = "-c", script[] = "sleep 1; exec sleep 30";
  char* argv[] = {sh, c, script, nullptr};
  ASSERT_EQ(::posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv, environ), 0);
  // Right after the spawn the new program's arguments may not be in place yet; the table would
  // read an empty command line then, which is one more reason to re-read young processes.
  wait_for_cmdline(child, std::string("/bin/sh\0-c\0", 11));
  table.refresh_all();
  const Process* p = table.find(static_cast<Pid>(child));
  ASSERT_NE(p, nullptr);
  EXPECT_THAT(p->cmd, ElementsAre("/bin/sh", "-c", script));
  // Split because "\030" would be read as one octal escape; 5 letters, the NUL and 2 digits make
  // 8.
  wait_for_cmdline(child, std::string("sleep\0"
                                      "30",
                                      8));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // never re-read within a second
  table.refresh_all();
  p = table.find(static_cast<Pid>(child));
  ASSERT_NE(p, nullptr);
  EXPECT_THAT(p->cmd, ElementsAre("sleep", "30"));
  ASSERT_TRUE(p->exe);
  EXPECT_THAT(*p->exe, ::testing::EndsWith("/sleep"));
  ::kill(child, SIGKILL);
  // Until it is reaped, a killed child stays in /proc as a zombie and its id could still be found.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(table.refresh_pid(static_cast<Pid>(child)), nullptr);
}

TEST(Utf8, ReplacesEachMaximalInvalidSubpart) {
  using kelmo::platform::process::is_valid_utf8;
  using kelmo::platform::process::lossy_utf8;
  const std::string r = "\xEF\xBF\xBD";
  // A sequence cut short after a valid start counts as one error, so E1 80 gives one mark. Where
  // the second byte can't follow the first, as in E0 80 80, each byte gets a mark of its own, here
  // three.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x8E\xAE", "\xF0\x9F\x8E\xAE"},
      {"\x80", r},
      {"\xC0\xAF", r + r},          // overlong lead byte
      {"\xE0\x80\x80", r + r + r},  // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},  // surrogate
      {"\xE1\x80", r},              // cut at the end
      {"\xE1\x80z", r + "z"},
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"a\xFF"
       "b",
       "a" + r + "b"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(lossy_utf8(in), out) << in;
    // Text is valid exactly when the repair leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(in), in == out) << in;
  }
}

}  // namespace
