/*
 * Turns the process table into the names and paths that game matching works on. list_processes
 * refreshes the table first, then passes each process except our own to describe_process.
 */
#include "games/process_list.hpp"

#include "games/text.hpp"

namespace kelmo_lib::games {

namespace process = kelmo::platform::process;

ProcessInfo describe_process(const process::Process& proc, process::ProcessTable& table) {
  ProcessInfo info;
  std::string first;  // the first argument, slashes turned forward
  if (!proc.cmd.empty()) {
    first = forward_slashes(proc.cmd.front());
    const std::size_t slash = first.rfind('/');
    const std::string_view last = slash == std::string::npos
                                      ? std::string_view(first)
                                      : std::string_view(first).substr(slash + 1);
    // A first argument ending in a slash leaves nothing here, so the table's short name is used
    // instead.
    if (!last.empty()) info.name = unicode_lower(last);
  }
  if (info.name.empty()) info.name = unicode_lower(table.short_name(proc.pid));
  // Lower-casing came first, so "C:\Games\Foo.EXE" also ends up as "foo".
  if (info.name.ends_with(".exe")) info.name.resize(info.name.size() - 4);

  if (proc.exe) info.paths.push_back(forward_slashes(*proc.exe));
  if (!proc.cmd.empty()) {
    // Wine by default maps drive Z: to the root directory, so "Z:/opt/g/a.exe" becomes
    // "/opt/g/a.exe" and can equal the executable's path.
    if (first.size() > 2 && first[1] == ':' && (first[0] == 'z' || first[0] == 'Z'))
      first.erase(0, 2);
    if (info.paths.empty() || info.paths.front() != first) info.paths.push_back(std::move(first));
  }
  return info;
}

std::vector<ProcessInfo> list_processes(process::ProcessTable& table, process::Pid own_pid) {
  table.refresh_all();
  std::vector<ProcessInfo> out;
  out.reserve(table.processes().size());
  for (const process::Process& proc : table.processes()) {
    if (proc.pid == own_pid) continue;
    out.push_back(describe_process(proc, table));
  }
  return out;
}

}  // namespace kelmo_lib::games
