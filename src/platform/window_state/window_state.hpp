#pragma once
// Saves and restores size, position, maximized, visible, decorations and fullscreen of labelled
// GTK windows in the window-state file. No GTK type appears here: windows are passed as void*.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/result.hpp"
#include "platform/window_state/state_file.hpp"

namespace kelmo::platform::window_state {

struct Options {
  std::string identifier;  // names the folder below the user's configuration folder
  // Where the file lives; by default state_file_path(identifier).
  std::optional<std::filesystem::path> file;
  // How long geometry must stay unchanged before it is written.
  std::chrono::milliseconds debounce{750};
};

// Main thread. Places a GtkWindow that has not been shown yet so that, at its default size, it is
// centred in the work area of the primary monitor (of the first monitor when none is primary),
// wherever the pointer is. Nothing changes when the display has no monitor.
void centre_on_primary(void* gtk_window);

class WindowStateManager {
 public:
  explicit WindowStateManager(Options options);
  ~WindowStateManager();
  WindowStateManager(const WindowStateManager&) = delete;
  WindowStateManager& operator=(const WindowStateManager&) = delete;

  // Main thread. gtk_window is a GtkWindow* that has not been shown yet. Applies the state saved
  // for label (replacing its initial size and centring; a saved position off every monitor is not
  // used; restoring never hides it), then follows the window: its state is written when it hides,
  // is destroyed, or its geometry settles after a change.
  void track(const std::string& label, void* gtk_window);

  // Main thread. Writes the state of every tracked window now (at application exit).
  kelmo::Expected<void> save_all();

  // Any thread. The file in use; nothing when no home folder could be found (nothing is saved).
  const std::optional<std::filesystem::path>& file() const;

 private:
  struct impl;
  std::unique_ptr<impl> m_impl;
};

}  // namespace kelmo::platform::window_state
