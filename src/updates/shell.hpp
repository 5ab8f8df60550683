#pragma once
// What updates need from outside the subsystem: the updater's settings and the few shell
// operations they drive (the tray and the quitting flag belong to the shell, which hands them in
// as hooks at set-up).

#include <functional>
#include <memory>
#include <string>

#include "platform/app/app_handle.hpp"
#include "platform/updater/updater.hpp"

namespace kelmo_lib::updates {

struct Shell {
  // The tooltip of the tray icon "tray"; nothing when there is no icon. Any thread.
  std::function<void(const std::string& text)> set_tray_tooltip;
  // Relabels and enables the tray's "update" item for this version. Any thread.
  std::function<void(const kelmo::platform::app::AppHandle& app, const std::string& version)>
      set_tray_update_ready;
  // Sets the process-wide QUITTING flag, just before an exit request. Any thread.
  std::function<void()> set_quitting;
};

struct Config {
  // Endpoints, public key and running version of every updater built for a check or an install.
  kelmo::platform::updater::Options updater;
  Shell shell;
};

// Set-up only (before checks, commands or tray events can run). A hook left empty does nothing.
void configure(Config config);

// Any thread: what configure set last (empty endpoints and hooks before it).
std::shared_ptr<const Config> config();

}  // namespace kelmo_lib::updates
