/*
 * Starts the program: reads the process's own arguments, waits 1.5 seconds if they ask for the
 * after-update delay, then hands control to run_application.
 */
#include "lib/run.hpp"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/shell.hpp"
#include "lib/startup.hpp"

namespace kelmo_lib {
namespace {

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  // Arguments are separated by NUL bytes. If the file can't be read, the list is empty and no
  // delay is taken.
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < all.size()) args.push_back(all.substr(start));
  return args;
}

void sleep_monotonic(time_t sec, long nsec) {
  timespec left{sec, nsec};
  // A signal ends the sleep early with EINTR; the remaining time is then in left, so the loop
  // sleeps only the rest.
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
}

}  // namespace

void run() {
  if (wants_after_update_delay(process_arguments())) sleep_monotonic(1, 500'000'000);
  run_application();
}

}  // namespace kelmo_lib
