/*
 * Keeps the current Config behind a mutex as an immutable shared snapshot. configure swaps in a
 * new one, while a caller of config keeps the one it got alive and unchanged.
 */
#include "updates/shell.hpp"

#include <mutex>
#include <utility>

namespace kelmo_lib::updates {
namespace {

std::mutex config_mutex;
std::shared_ptr<const Config> current;  // guarded by config_mutex

// Callers call the hooks without asking whether they were given.
Config with_defaults(Config config) {
  Shell& shell = config.shell;
  if (!shell.set_tray_tooltip) shell.set_tray_tooltip = [](const std::string&) {};
  if (!shell.set_tray_update_ready)
    shell.set_tray_update_ready = [](const kelmo::platform::app::AppHandle&, const std::string&) {};
  if (!shell.set_quitting) shell.set_quitting = [] {};
  return config;
}

}  // namespace

void configure(Config config) {
  auto next = std::make_shared<const Config>(with_defaults(std::move(config)));
  std::lock_guard lock(config_mutex);
  current = std::move(next);
}

std::shared_ptr<const Config> config() {
  std::lock_guard lock(config_mutex);
  // Without an earlier configure, the first reader builds and stores a default, so callers never
  // get null.
  if (!current) current = std::make_shared<const Config>(with_defaults({}));
  return current;
}

}  // namespace kelmo_lib::updates
