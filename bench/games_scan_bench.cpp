// One game scan over a table of 2,000 processes laid out like /proc, and over this machine's
// /proc: cold (a new scanner), the one-off second scan, and warm; against simply listing the
// table and reading each command line once. "reads" counts files and links opened per scan.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>

#include "games/scan.hpp"
#include "support/proc_tree.hpp"

namespace {

namespace fs = std::filesystem;
using kelmo::testing::cmdline_of;
using kelmo::testing::FakeProcTree;
using namespace kelmo_lib::games;

constexpr int kProcesses = 2000;

// A desktop-like mix: kernel threads, native programs with a few arguments, Wine programs and
// two Steam games, all started well before the scans.
struct Fixture {
  FakeProcTree tree;
  fs::path library;
  Fixture() {
    library = tree.root() / "home/u/.local/share/Steam/steamapps";
    fs::create_directories(library / "common");
    std::ofstream(library / "appmanifest_570.acf")
        << "\"AppState\"\n{\n\t\"appid\"\t\t\"570\"\n\t\"name\"\t\t\"Dota "
           "2\"\n\t\"installdir\"\t\t\"dota 2 beta\"\n}\n";
    tree.set_uptime(200000);
    const std::string common = (library / "common").string();
    for (int i = 0; i < kProcesses; ++i) {
      const auto pid = static_cast<std::uint32_t>(100 + i * 3);
      const double start = 10 + i;
      if (i % 10 == 0) {
        tree.add({pid, "kworker/" + std::to_string(i), "", std::nullopt, start});
      } else if (i % 50 == 1) {
        tree.add(
            {pid, "App" + std::to_string(i) + ".exe",
             cmdline_of({"Z:\\home\\u\\Games\\App" + std::to_string(i) + "\\App.exe", "-windowed"}),
             "/usr/bin/wine64-preloader", start});
      } else {
        const std::string exe = "/usr/lib/desktop/program-" + std::to_string(i % 97);
        tree.add({pid, "program-" + std::to_string(i % 97),
                  cmdline_of({exe, "--type=renderer", "--lang=en-US",
                              "--field-trial-handle=" + std::to_string(i)}),
                  exe, start});
      }
    }
    tree.add({9000, "dota2", cmdline_of({common + "/dota 2 beta/game/bin/linuxsteamrt64/dota2"}),
              common + "/dota 2 beta/game/bin/linuxsteamrt64/dota2", 5000});
    tree.add({9001, "Game.exe", cmdline_of({"Z:" + common + "/Other Game/Game.exe"}),
              common + "/Proton 9.0/files/bin/wine64-preloader", 5000});
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

fs::path root_of(const benchmark::State& state) {
  return state.range(0) == 0 ? fixture().tree.root() : fs::path("/proc");
}

GameScanner scanner_for(const fs::path& root) {
  DetectionEnv env;
  env.proc_root = root;
  env.own_pid = 1;
  return new_game_scanner(env);
}

std::uint64_t reads(const GameScanner& s) { return s.processes.reads() + s.steam_cache.reads; }

void set_counters(benchmark::State& state, std::uint64_t total_reads, std::size_t processes) {
  state.counters["reads"] =
      benchmark::Counter(static_cast<double>(total_reads), benchmark::Counter::kAvgIterations);
  state.counters["processes"] = static_cast<double>(processes);
}

void BM_ColdScan(benchmark::State& state) {
  const fs::path root = root_of(state);
  Shared shared;
  std::uint64_t total = 0;
  std::size_t processes = 0;
  for (auto _ : state) {
    GameScanner s = scanner_for(root);
    benchmark::DoNotOptimize(scan_games(s, shared));
    total += reads(s);
    processes = s.processes.processes().size();
  }
  set_counters(state, total, processes);
}

// The second scan learns, once, the start times of what ran before the first.
void BM_SecondScan(benchmark::State& state) {
  const fs::path root = root_of(state);
  Shared shared;
  std::uint64_t total = 0;
  std::size_t processes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    GameScanner s = scanner_for(root);
    scan_games(s, shared);
    const auto before = reads(s);
    state.ResumeTiming();
    benchmark::DoNotOptimize(scan_games(s, shared));
    total += reads(s) - before;
    processes = s.processes.processes().size();
  }
  set_counters(state, total, processes);
}

void warm(benchmark::State& state, const Shared& shared) {
  const fs::path root = root_of(state);
  GameScanner s = scanner_for(root);
  scan_games(s, shared);
  scan_games(s, shared);
  const auto before = reads(s);
  for (auto _ : state) benchmark::DoNotOptimize(scan_games(s, shared));
  set_counters(state, reads(s) - before, s.processes.processes().size());
}

void BM_WarmScan(benchmark::State& state) { warm(state, Shared()); }

// With a page-sized known-games list of 5,000 entries instead of the built-in ten.
void BM_WarmScanKnownList(benchmark::State& state) {
  Shared shared;
  std::vector<Entry> list;
  for (int i = 0; i < 5000; ++i) {
    Entry e{"id" + std::to_string(i),
            "Game " + std::to_string(i),
            i % 7 ? "game" : "app",
            {"game" + std::to_string(i), "game" + std::to_string(i) + "-win64-shipping"},
            std::nullopt,
            std::nullopt,
            std::nullopt};
    if (i % 10 == 0) e.prefix = std::vector<std::string>{"pfx" + std::to_string(i)};
    if (i % 5 == 0) e.path = std::vector<std::string>{"Games\\Game" + std::to_string(i)};
    list.push_back(std::move(e));
  }
  shared.set_list(std::move(list));
  warm(state, shared);
}

// Calls `fn(name)` for each process directory of `root`, as a plain listing would find them.
template <class Fn>
std::size_t for_each_process(const std::string& root, Fn fn) {
  std::size_t processes = 0;
  DIR* dir = ::opendir(root.c_str());
  while (dirent* e = dir ? ::readdir(dir) : nullptr) {
    unsigned pid = 0;
    const char* end = e->d_name + std::strlen(e->d_name);
    if (e->d_name[0] == '\0' || std::from_chars(e->d_name, end, pid).ptr != end) continue;
    ++processes;
    fn(std::string_view(e->d_name));
  }
  if (dir) ::closedir(dir);
  return processes;
}

void drain(int fd, std::vector<char>& buf) {
  if (fd < 0) return;
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
}

// The yardstick: list the table and read each process's command line once, nothing else.
void BM_ReadEachCommandLine(benchmark::State& state) {
  const std::string root = root_of(state).string() + "/";
  std::vector<char> buf(16384);
  std::uint64_t total = 0;
  std::size_t processes = 0;
  for (auto _ : state) {
    processes = for_each_process(root, [&](std::string_view pid) {
      ++total;
      drain(::open((root + std::string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC), buf);
    });
  }
  set_counters(state, total, processes);
}

// The same reads as a cold refresh needs at the least, nothing else: the command line and the
// executable link of each process, relative to an open root as the table does.
void BM_ReadEachCommandLineAndExe(benchmark::State& state) {
  const std::string root = root_of(state).string();
  const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::vector<char> buf(16384);
  char link[4096];
  std::uint64_t total = 0;
  std::size_t processes = 0;
  for (auto _ : state) {
    processes = for_each_process(root, [&](std::string_view pid) {
      total += 2;
      drain(::openat(root_fd, (std::string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC), buf);
      benchmark::DoNotOptimize(
          ::readlinkat(root_fd, (std::string(pid) + "/exe").c_str(), link, sizeof link));
    });
  }
  ::close(root_fd);
  set_counters(state, total, processes);
}

}  // namespace

// The fastest of the repetitions is the figure to compare: the others carry the noise of
// whatever else the machine runs.
static double fastest(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

// Argument 0: the 2,000-process fixture; 1: this machine's /proc.
#define KELMO_SCAN_BENCH(fn) \
  BENCHMARK(fn)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest)
KELMO_SCAN_BENCH(BM_ReadEachCommandLine);
KELMO_SCAN_BENCH(BM_ReadEachCommandLineAndExe);
KELMO_SCAN_BENCH(BM_ColdScan);
KELMO_SCAN_BENCH(BM_SecondScan);
KELMO_SCAN_BENCH(BM_WarmScan);
KELMO_SCAN_BENCH(BM_WarmScanKnownList);

BENCHMARK_MAIN();
