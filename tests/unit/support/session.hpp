#pragma once
// Test support for the desktop facilities: child processes, a private D-Bus session bus, a
// private X server, temporary folders. Header-only; each test executable includes it once.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/tools.hpp"

extern char** environ;

namespace kelmo::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kelmo-facilities-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    path_ = ::mkdtemp(buf.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A child process, ended (SIGTERM, then waited for) when the object goes.
class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept : pid_(o.pid_), out_(o.out_) {
    o.pid_ = -1;
    o.out_ = -1;
  }
  Child& operator=(Child&& o) noexcept {
    std::swap(pid_, o.pid_);
    std::swap(out_, o.out_);
    return *this;
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // Starts argv[0] (searched on PATH) with extra environment entries ("NAME=value"; "NAME=" with
  // remove_empty drops NAME), in cwd when given. Its standard output comes to read_line() when
  // capture_fd is 1; other values hand a pipe to the child as that descriptor number.
  static std::optional<Child> spawn(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env = {},
                                    const std::optional<fs::path>& cwd = std::nullopt,
                                    int capture_fd = 1) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      bool overridden = false;
      for (const auto& o : env) {
        if (entry.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0) overridden = true;
      }
      if (!overridden) envs.push_back(entry);
    }
    for (const auto& o : env) {
      if (o.back() != '=') envs.push_back(o);
    }
    pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
      ::dup2(fds[1], capture_fd);
      if (cwd && ::chdir(cwd->c_str()) != 0) ::_exit(126);
      std::vector<char*> a, e;
      for (auto& s : const_cast<std::vector<std::string>&>(argv)) a.push_back(s.data());
      a.push_back(nullptr);
      for (auto& s : envs) e.push_back(s.data());
      e.push_back(nullptr);
      ::execvpe(a[0], a.data(), e.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    Child c;
    c.pid_ = pid;
    c.out_ = fds[0];
    return c;
  }

  // One line of the child's captured output, without its line feed; nothing on end of output or
  // when none came within the limit.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // The exit status, waiting at most limit; nothing when it is still running (or died by signal).
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        if (WIFEXITED(st)) return WEXITSTATUS(st);
        return std::nullopt;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      ::usleep(10000);
    }
    return std::nullopt;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// Bytes as lower-case hex: how the single-instance tests compare arguments that are not text.
inline std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

using kelmo::testing::on_path;

// A private session bus: dbus-daemon --session, its address read from the descriptor it prints to.
struct SessionBus {
  Child daemon;
  std::string address;

  static std::optional<SessionBus> start() {
    if (!on_path("dbus-daemon")) return std::nullopt;
    auto child =
        Child::spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"},
                     {}, std::nullopt, 3);
    if (!child) return std::nullopt;
    auto line = child->read_line();
    if (!line || line->empty()) return std::nullopt;
    return SessionBus{std::move(*child), *line};
  }
};

// A private X server: Xvfb picks a free display and prints its number when it is ready. (While
// it looks, it logs "server already running" for each number another server holds; that is no
// error: taking a display's socket is atomic, so concurrent tests never share one.)
struct XServer {
  Child server;
  std::string display;

  static std::optional<XServer> start() {
    if (!on_path("Xvfb")) return std::nullopt;
    auto child = Child::spawn(
        {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, {},
        std::nullopt, 3);
    if (!child) return std::nullopt;
    auto line = child->read_line();
    if (!line || line->empty()) return std::nullopt;
    return XServer{std::move(*child), ":" + *line};
  }
};

}  // namespace kelmo::testing
