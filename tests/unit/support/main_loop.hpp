#pragma once
// Test support: running the default GLib main context until something happened.

#include <glib.h>

#include <chrono>
#include <functional>

namespace kelmo::testing {

// Runs the default main context until done() or the limit; whether done() came true.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(2000);
  }
  return true;
}

inline void pump_for(std::chrono::milliseconds d) {
  pump_until([] { return false; }, d);
}

}  // namespace kelmo::testing
