#pragma once
// The processes a scan looks at: a normalised name to match known games by, and the paths in
// which a game folder can be recognised.

#include <string>
#include <vector>

#include "platform/process/process_table.hpp"

namespace kelmo_lib::games {

struct ProcessInfo {
  // Lower-case, without a trailing ".exe"; may be empty.
  std::string name;
  // Zero, one or two candidate paths (executable, then first argument), backslashes turned into
  // slashes; a Windows path on drive Z: loses its drive letter.
  std::vector<std::string> paths;

  bool operator==(const ProcessInfo&) const = default;
};

// The name and paths of one process as the table holds it. The command line names the process
// rather than the executable, so a Windows program run by a Wine or Proton loader is listed under
// its own name.
ProcessInfo describe_process(const kelmo::platform::process::Process& process,
                             kelmo::platform::process::ProcessTable& table);

// Refreshes the table and describes every process but our own, in the table's order.
std::vector<ProcessInfo> list_processes(kelmo::platform::process::ProcessTable& table,
                                        kelmo::platform::process::Pid own_pid);

}  // namespace kelmo_lib::games
