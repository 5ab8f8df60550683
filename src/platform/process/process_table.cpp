#include "platform/process/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/process/text.hpp"

namespace kelmo::platform::process {
namespace {

// A process is re-read when the time since its last read reaches this share of its age at that
// read (so: at every 10-second refresh for its first ~50 seconds, then ever more rarely) ...
constexpr double kRecheckShareOfAge = 0.25;
// ... and never twice within this many seconds, however young it is.
constexpr double kRecheckMinGap = 1.0;

struct Meta {
  std::uint64_t ino = 0;
  std::optional<double> born;     // seconds since boot
  std::optional<double> checked;  // when cmd and exe were last read, seconds since boot
  std::optional<std::string> comm;
};

enum class Read { ok, gone, failed };

}  // namespace

struct ProcessTable::impl {
  std::string root;
  // Held open so that every file is opened relative to it (a shorter lookup per file).
  int root_fd = -1;
  std::vector<Process> procs;
  std::vector<Meta> meta;
  bool refreshed = false;  // a refresh_all has run: later arrivals are young by definition
  std::uint64_t reads = 0;
  double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::string path;           // scratch
  std::vector<char> scratch;  // scratch
  std::string_view data;      // what the last read_file gave

  ~impl() {
    if (root_fd >= 0) ::close(root_fd);
  }

  bool open_root() {
    if (root_fd < 0) root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return root_fd >= 0;
  }

  // "<pid>/<leaf>" (or "<pid>"), relative to the root.
  const char* path_of(Pid pid, const char* leaf) {
    path.clear();
    char digits[16];
    auto end = std::to_chars(digits, digits + sizeof digits, pid).ptr;
    path.append(digits, end);
    if (leaf) {
      path.push_back('/');
      path.append(leaf);
    }
    return path.c_str();
  }

  // Reads a whole file into `data` (the scratch buffer keeps its size between reads).
  Read read_file(const char* file) {
    ++reads;
    data = {};
    int fd = ::openat(root_fd, file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ESRCH ? Read::gone : Read::failed;
    Read result = Read::ok;
    std::size_t used = 0;
    for (;;) {
      if (scratch.size() - used < 4096)
        scratch.resize(std::max<std::size_t>(scratch.size() * 2, 16384));
      ssize_t n = ::read(fd, scratch.data() + used, scratch.size() - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        result = errno == ESRCH ? Read::gone : Read::failed;
        break;
      }
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (result == Read::ok) data = std::string_view(scratch.data(), used);
    return result;
  }

  std::optional<std::string> read_link(const char* file) {
    ++reads;
    char small[4096];
    ssize_t n = ::readlinkat(root_fd, file, small, sizeof small);
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < sizeof small) return lossy_utf8(std::string_view(small, n));
    // Longer than PATH_MAX: rare, but the link says what it says.
    for (std::string target(sizeof small * 4, '\0');; target.resize(target.size() * 4)) {
      n = ::readlinkat(root_fd, file, target.data(), target.size());
      if (n < 0) return std::nullopt;
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        return lossy_utf8(target);
      }
    }
  }

  std::optional<double> uptime() {
    if (read_file("uptime") != Read::ok) return std::nullopt;
    double seconds = 0;
    auto [ptr, ec] = std::from_chars(data.data(), data.data() + data.size(), seconds);
    if (ec != std::errc()) return std::nullopt;
    return seconds;
  }

  // Start time in seconds since boot: field 22 of /proc/<pid>/stat, after the parenthesised name.
  std::optional<double> start_time(Pid pid) {
    if (read_file(path_of(pid, "stat")) != Read::ok) return std::nullopt;
    std::size_t pos = data.rfind(')');
    if (pos == std::string_view::npos) return std::nullopt;
    // After ") " come fields 3, 4, ...; count the spaces up to field 22.
    std::size_t field = 2;
    for (pos += 1; pos < data.size() && field < 22; ++pos) {
      if (data[pos] == ' ') ++field;
    }
    std::uint64_t ticks = 0;
    auto [ptr, ec] = std::from_chars(data.data() + pos, data.data() + data.size(), ticks);
    if (field != 22 || ec != std::errc()) return std::nullopt;
    return static_cast<double>(ticks) / ticks_per_second;
  }

  // Reads the command line and the executable link; false when the process has ended.
  bool read_program(Process& proc, Meta& m, std::optional<double> now) {
    if (read_file(path_of(proc.pid, "cmdline")) == Read::gone) return false;
    proc.cmd.clear();
    if (!data.empty()) {
      std::string_view rest = data;
      if (rest.back() == '\0') rest.remove_suffix(1);
      for (;;) {
        std::size_t nul = rest.find('\0');
        proc.cmd.push_back(lossy_utf8(rest.substr(0, nul)));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
      }
    }
    proc.exe = read_link(path_of(proc.pid, "exe"));
    m.comm.reset();
    m.checked = now;
    return true;
  }

  // A process seen for the first time (or whose id now belongs to a new process).
  bool read_new(Pid pid, std::uint64_t ino, std::optional<double> now, Process& proc, Meta& m) {
    proc = Process{pid, {}, std::nullopt};
    m = Meta{ino, refreshed ? now : std::nullopt, now, std::nullopt};
    return read_program(proc, m, now);
  }

  // A process already in the table: re-read when it may have replaced its program since.
  bool update_known(Process& proc, Meta& m, std::optional<double> now) {
    if (!now) return true;
    if (!m.born) {
      // Running before our first look: its age is learnt once, from its start time.
      m.born = start_time(proc.pid);
      if (!m.born) m.born = m.checked ? m.checked : now;
    }
    if (!m.checked) return read_program(proc, m, now);
    const double age = std::max(0.0, *m.checked - *m.born);
    if (*now - *m.checked < std::max(kRecheckMinGap, age * kRecheckShareOfAge)) return true;
    return read_program(proc, m, now);
  }

  std::size_t index_of(Pid pid) const {
    auto it = std::lower_bound(procs.begin(), procs.end(), pid,
                               [](const Process& p, Pid id) { return p.pid < id; });
    return static_cast<std::size_t>(it - procs.begin());
  }

  struct Listed {
    Pid pid;
    std::uint64_t ino;
  };

  std::vector<Listed> list() {
    std::vector<Listed> out;
    out.reserve(procs.size() + 64);
    // A directory stream of its own: reading it moves the offset of the descriptor it owns.
    const int fd = ::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {
      if (fd >= 0) ::close(fd);
      return out;
    }
    while (dirent* entry = ::readdir(dir)) {
      const char* name = entry->d_name;
      if (name[0] < '1' || name[0] > '9') continue;
      Pid pid = 0;
      const char* end = name + std::strlen(name);
      auto [ptr, ec] = std::from_chars(name, end, pid);
      if (ec != std::errc() || ptr != end) continue;
      out.push_back({pid, static_cast<std::uint64_t>(entry->d_ino)});
    }
    ::closedir(dir);
    auto by_pid = [](const Listed& a, const Listed& b) { return a.pid < b.pid; };
    if (!std::is_sorted(out.begin(), out.end(), by_pid)) std::sort(out.begin(), out.end(), by_pid);
    return out;
  }
};

Pid own_pid() { return static_cast<Pid>(::getpid()); }

ProcessTable::ProcessTable(std::filesystem::path proc_root) : m_impl(std::make_unique<impl>()) {
  m_impl->root = proc_root.empty() ? std::string(".") : proc_root.string();
}
ProcessTable::~ProcessTable() = default;
ProcessTable::ProcessTable(ProcessTable&&) noexcept = default;
ProcessTable& ProcessTable::operator=(ProcessTable&&) noexcept = default;

void ProcessTable::refresh_all() {
  impl& d = *m_impl;
  if (!d.open_root()) {
    d.procs.clear();
    d.meta.clear();
    return;
  }
  const std::optional<double> now = d.uptime();
  const auto listed = d.list();
  std::vector<Process> procs;
  std::vector<Meta> meta;
  procs.reserve(listed.size());
  meta.reserve(listed.size());
  std::size_t old = 0;
  for (const auto& [pid, ino] : listed) {
    while (old < d.procs.size() && d.procs[old].pid < pid) ++old;
    bool kept;
    if (old < d.procs.size() && d.procs[old].pid == pid && d.meta[old].ino == ino) {
      procs.push_back(std::move(d.procs[old]));
      meta.push_back(std::move(d.meta[old]));
      kept = d.update_known(procs.back(), meta.back(), now);
    } else {
      procs.emplace_back();
      meta.emplace_back();
      kept = d.read_new(pid, ino, now, procs.back(), meta.back());
    }
    if (!kept) {
      procs.pop_back();
      meta.pop_back();
    }
  }
  d.procs = std::move(procs);
  d.meta = std::move(meta);
  d.refreshed = true;
}

const Process* ProcessTable::refresh_pid(Pid pid) {
  impl& d = *m_impl;
  const std::size_t i = d.index_of(pid);
  const bool present = i < d.procs.size() && d.procs[i].pid == pid;
  struct stat st {};
  ++d.reads;
  const bool alive =
      pid != 0 && d.open_root() && ::fstatat(d.root_fd, d.path_of(pid, nullptr), &st, 0) == 0;
  bool kept = false;
  if (alive) {
    const std::optional<double> now = d.uptime();
    if (present && d.meta[i].ino == st.st_ino) {
      kept = d.update_known(d.procs[i], d.meta[i], now);
    } else {
      Process proc;
      Meta m;
      kept = d.read_new(pid, st.st_ino, now, proc, m);
      if (kept && present) {
        d.procs[i] = std::move(proc);
        d.meta[i] = std::move(m);
      } else if (kept) {
        d.procs.insert(d.procs.begin() + static_cast<std::ptrdiff_t>(i), std::move(proc));
        d.meta.insert(d.meta.begin() + static_cast<std::ptrdiff_t>(i), std::move(m));
      }
    }
  }
  if (!kept && present) {
    d.procs.erase(d.procs.begin() + static_cast<std::ptrdiff_t>(i));
    d.meta.erase(d.meta.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return kept ? &d.procs[i] : nullptr;
}

const Process* ProcessTable::find(Pid pid) const {
  const std::size_t i = m_impl->index_of(pid);
  return i < m_impl->procs.size() && m_impl->procs[i].pid == pid ? &m_impl->procs[i] : nullptr;
}

std::span<const Process> ProcessTable::processes() const { return m_impl->procs; }

const std::string& ProcessTable::short_name(Pid pid) {
  static const std::string none;
  impl& d = *m_impl;
  const std::size_t i = d.index_of(pid);
  if (i >= d.procs.size() || d.procs[i].pid != pid) return none;
  Meta& m = d.meta[i];
  if (!m.comm) {
    d.read_file(d.path_of(pid, "comm"));
    std::string_view name = d.data;
    if (!name.empty() && name.back() == '\n') name.remove_suffix(1);
    m.comm = lossy_utf8(name);
  }
  return *m.comm;
}

std::uint64_t ProcessTable::reads() const { return m_impl->reads; }

}  // namespace kelmo::platform::process
