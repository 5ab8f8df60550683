#pragma once
// Starting the program again after an install.

#include <string>
#include <vector>

namespace kelmo_lib::updates {

// Any thread: starts `program` with `args` (argv[0] is the program itself) without a shell and
// without waiting for it, with this process's environment, working directory and standard
// streams; no other descriptor and no blocked or caught signal is carried over. Whether it started.
bool spawn_detached(const std::string& program, const std::vector<std::string>& args);

// The program to relaunch: APPIMAGE when set, else the running executable; empty when neither is
// known.
std::string relaunch_target();

}  // namespace kelmo_lib::updates
