#pragma once
// The machine's process table, read from /proc (or a tree laid out like it).
//
// A refresh lists the process directories (cheap) and reads the command line and executable
// link of a process when it first appears. Those are re-read later only while the process may
// still be replacing its program: a launcher chain exec's within one process id, and Wine
// rewrites its argument area, both shortly after the process starts. A process is re-read at
// every refresh while it is young, then at intervals that grow with its age (a quarter of its
// age at the last read), so a process that exec's late is still caught, and an old, unchanged
// process costs next to nothing. A process's age comes from its first sighting; processes that
// were already running at the first refresh have their start time read once, from
// /proc/<pid>/stat, at the second refresh. "Now" is <root>/uptime, the clock /proc/<pid>/stat
// counts in; without it nothing is re-read.
//
// A process id reused by a new process is told apart by its /proc directory (inode number, from
// the listing itself), and the new process is read afresh.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelmo::platform::process {

using Pid = std::uint32_t;

struct Process {
  Pid pid = 0;
  // The arguments; empty when /proc gives none (kernel threads, zombies). Invalid UTF-8 is
  // replaced by U+FFFD, here and in `exe`.
  std::vector<std::string> cmd;
  // The executable's path; absent when the link cannot be read.
  std::optional<std::string> exe;
};

// This program's own process id. Any thread.
Pid own_pid();

// Not thread-safe: a table belongs to one thread at a time (each user keeps a table of its own).
// Pointers, references and spans it hands out stay valid until its next refresh.
class ProcessTable {
 public:
  explicit ProcessTable(std::filesystem::path proc_root = "/proc");
  ~ProcessTable();
  ProcessTable(ProcessTable&&) noexcept;
  ProcessTable& operator=(ProcessTable&&) noexcept;

  // Brings the whole table up to date: ended processes dropped, new ones read, young ones
  // re-read as described above.
  void refresh_all();

  // Brings one process up to date: dropped when it has ended (null then), read when new.
  const Process* refresh_pid(Pid pid);

  // The process with that id as of the last refresh, or null.
  const Process* find(Pid pid) const;

  // Every process of the table, in ascending id order.
  std::span<const Process> processes() const;

  // The short name the kernel keeps for the process (/proc/<pid>/comm), read at the first
  // request and kept until the process is re-read; empty when unknown or unreadable.
  const std::string& short_name(Pid pid);

  // Files and links opened under the root so far: the cost of refreshes, for measurements.
  std::uint64_t reads() const;

 private:
  struct impl;
  std::unique_ptr<impl> m_impl;
};

}  // namespace kelmo::platform::process
