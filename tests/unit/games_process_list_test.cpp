/*
 * Checks how raw process entries become the names and paths that game matching works on. Each test
 * fills a fake process tree, opens a ProcessTable on its root and passes it to list_processes
 * along with the process id to leave out. The table is kept between calls, so the second test also
 * checks that a later listing follows changes in the tree.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "games/process_list.hpp"
#include "support/proc_tree.hpp"

namespace {

using kelmo::platform::process::Pid;
using kelmo::platform::process::ProcessTable;
using kelmo::testing::cmdline_of;
using kelmo::testing::FakeProcTree;
using kelmo_lib::games::list_processes;
using kelmo_lib::games::ProcessInfo;

struct ListingCase {
  const char* label;
  std::string comm;
  std::string cmdline;
  // No value stands for a process without a known executable path.
  std::optional<std::string> exe;
  ProcessInfo expected;
};

TEST(ListProcesses, NamesAndPathsFromCommandLineAndExecutable) {
  const std::vector<ListingCase> cases = {
      {"wine game",
       "Foo.exe",
       cmdline_of({"Z:\\home\\u\\Games\\Foo\\Foo.exe"}),
       "/opt/wine/bin/wine64-preloader",
       {"foo", {"/opt/wine/bin/wine64-preloader", "/home/u/Games/Foo/Foo.exe"}}},
      {"native, same path twice",
       "Game",
       cmdline_of({"/usr/bin/Game"}),
       "/usr/bin/Game",
       {"game", {"/usr/bin/Game"}}},
      {"other drive letter kept",
       "x.exe",
       cmdline_of({"C:\\Games\\x.exe"}),
       std::nullopt,
       {"x", {"C:/Games/x.exe"}}},
      {"lower-case z drive", "x.exe", cmdline_of({"z:\\x.exe"}), std::nullopt, {"x", {"/x.exe"}}},
      {"bare z: unchanged", "wine", cmdline_of({"z:"}), std::nullopt, {"z:", {"z:"}}},
      {"trailing slash falls back",
       "Helper.EXE",
       cmdline_of({"/opt/tools/", "--x"}),
       "/opt/tools/helper",
       {"helper", {"/opt/tools/helper", "/opt/tools/"}}},
      {"empty argument falls back", "Daemon", cmdline_of({""}), std::nullopt, {"daemon", {""}}},
      {"empty argument beside exe",
       "d",
       cmdline_of({"", "x"}),
       "/usr/sbin/d",
       {"d", {"/usr/sbin/d", ""}}},
      {"no command line", "kworker/0:1", "", std::nullopt, {"kworker/0:1", {}}},
      {"zombie with exe", "Zed", "", "/usr/bin/zed", {"zed", {"/usr/bin/zed"}}},
      {"only .exe", "x", cmdline_of({"C:\\bin\\.exe"}), std::nullopt, {"", {"C:/bin/.exe"}}},
      {"upper-case .EXE removed",
       "GAME.EXE",
       cmdline_of({"GAME.EXE"}),
       std::nullopt,
       {"game", {"GAME.EXE"}}},
      {"exe path backslashes", "w", cmdline_of({"w"}), "/odd\\dir/w", {"w", {"/odd/dir/w", "w"}}},
      {"unicode lower-case",
       "e",
       cmdline_of({"/g/ÉLITE DANGEROUS.EXE"}),
       std::nullopt,
       {"élite dangerous", {"/g/ÉLITE DANGEROUS.EXE"}}},
      {"final sigma", "o", cmdline_of({"ΟΔΥΣΣΕΑΣ"}), std::nullopt, {"οδυσσεας", {"ΟΔΥΣΣΕΑΣ"}}},
      {"invalid utf-8",
       "bad",
       std::string("/g/B\xff"
                   "D.exe\0",
                   11),
       std::nullopt,
       {"b\xEF\xBF\xBD"
        "d",
        {"/g/B\xEF\xBF\xBD"
         "D.exe"}}},
  };
  FakeProcTree tree;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Rising ids make the listing order match the table order, which the comparison by index below
    // depends on.
    tree.add({static_cast<Pid>(1000 + i), cases[i].comm, cases[i].cmdline, cases[i].exe, 0});
  }
  ProcessTable table(tree.root());
  const auto listed = list_processes(table, 1);
  // Must stop the test on a mismatch, since the loop below indexes both lists with the same
  // counter.
  ASSERT_EQ(listed.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(listed[i].name, cases[i].expected.name) << cases[i].label;
    EXPECT_EQ(listed[i].paths, cases[i].expected.paths) << cases[i].label;
  }
}

TEST(ListProcesses, LeavesOutOurOwnProcessAndEndedOnes) {
  FakeProcTree tree;
  tree.set_uptime(100);
  tree.add({10, "self", cmdline_of({"/usr/bin/kelmo"}), std::nullopt, 0});
  tree.add({11, "cs2", cmdline_of({"/games/cs2"}), std::nullopt, 0});
  tree.add({12, "gta5", cmdline_of({"/games/gta5"}), std::nullopt, 0});
  ProcessTable table(tree.root());
  auto names = [](const std::vector<ProcessInfo>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.name);
    return out;
  };
  EXPECT_THAT(names(list_processes(table, 10)), ::testing::ElementsAre("cs2", "gta5"));
  tree.remove(11);
  tree.set_uptime(110);
  // Uses the same table as before, so an entry remembered from the first listing must vanish once
  // its process has ended.
  EXPECT_THAT(names(list_processes(table, 10)), ::testing::ElementsAre("gta5"));
}

}  // namespace
