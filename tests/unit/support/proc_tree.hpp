#pragma once
// A directory laid out like /proc, for tests and benchmarks: <root>/<pid>/{cmdline,comm,stat,exe}
// and <root>/uptime.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelmo::testing {

// Arguments as /proc/<pid>/cmdline holds them: each followed by a NUL byte.
inline std::string cmdline_of(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args) {
    out += arg;
    out.push_back('\0');
  }
  return out;
}

struct FakeProcess {
  std::uint32_t pid = 0;
  std::string comm;
  std::string cmdline;             // raw bytes; see cmdline_of
  std::optional<std::string> exe;  // symlink target; no link when absent
  double start = 0;                // seconds since boot
};

class FakeProcTree {
 public:
  explicit FakeProcTree(std::filesystem::path parent = std::filesystem::temp_directory_path()) {
    std::string pattern = (parent / "kelmo-proc-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ~FakeProcTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FakeProcTree(const FakeProcTree&) = delete;
  FakeProcTree& operator=(const FakeProcTree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path dir(std::uint32_t pid) const { return root_ / std::to_string(pid); }

  void set_uptime(double seconds) { write(root_ / "uptime", std::to_string(seconds) + " 0.00\n"); }

  void add(const FakeProcess& p) { fill(dir(p.pid), p); }

  // A new process under an id whose previous owner ended: a different directory, as in /proc.
  void replace(const FakeProcess& p) {
    const auto fresh = root_ / (".new-" + std::to_string(p.pid));
    fill(fresh, p);
    std::filesystem::remove_all(dir(p.pid));
    std::filesystem::rename(fresh, dir(p.pid));
  }

  // The same process running another program (exec): same directory, new contents.
  void exec(std::uint32_t pid, const std::string& cmdline, const std::optional<std::string>& exe) {
    write(dir(pid) / "cmdline", cmdline);
    set_link(dir(pid), exe);
  }

  void remove(std::uint32_t pid) { std::filesystem::remove_all(dir(pid)); }

  static std::string stat_line(const FakeProcess& p) {
    const auto ticks =
        static_cast<std::uint64_t>(p.start * static_cast<double>(::sysconf(_SC_CLK_TCK)) + 0.5);
    return std::to_string(p.pid) + " (" + p.comm + ") S 1 " + std::to_string(p.pid) + " " +
           std::to_string(p.pid) + " 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 " +
           std::to_string(ticks) +
           " 1000000 100 18446744073709551615 0 0 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n";
  }

 private:
  static void write(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
  }
  static void set_link(const std::filesystem::path& d, const std::optional<std::string>& exe) {
    std::error_code ec;
    std::filesystem::remove(d / "exe", ec);
    if (exe && ::symlink(exe->c_str(), (d / "exe").c_str()) != 0)
      throw std::runtime_error("symlink failed");
  }
  static void fill(const std::filesystem::path& d, const FakeProcess& p) {
    std::filesystem::create_directories(d);
    write(d / "cmdline", p.cmdline);
    write(d / "comm", p.comm + "\n");
    write(d / "stat", stat_line(p));
    set_link(d, p.exe);
  }

  std::filesystem::path root_;
};

}  // namespace kelmo::testing
