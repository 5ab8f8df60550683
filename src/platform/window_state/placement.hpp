#pragma once
// What a saved record changes on a window about to be shown. Pure code over plain data.

#include <optional>
#include <vector>

#include "platform/window_state/state_file.hpp"

namespace kelmo::platform::window_state {

// A monitor's area in the desktop's coordinates.
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct RestorePlan {
  std::optional<Size> size;       // replaces the window's initial size
  std::optional<Point> position;  // replaces centring; absent: the window places itself
  bool maximize = false;
  bool fullscreen = false;
  std::optional<bool> decorated;
  // Nothing about visibility: restoring never hides a window, since one hidden to the tray when
  // the program ended would otherwise stay invisible on desktops without a tray host.
};

// How much of a window must lie on one monitor for its saved position to be kept.
inline constexpr int kMinVisibleWidth = 64;
inline constexpr int kMinVisibleHeight = 32;

// True when at least kMinVisibleWidth × kMinVisibleHeight of the window (all of it when smaller)
// lies on one of the monitors.
bool visible_on(Point position, Size size, const std::vector<Rect>& monitors);

// Where a window of `size` goes to be centred in `area`; a window larger than the area keeps its
// top-left corner (and title bar) inside it.
Point centred_in(const Rect& area, Size size);

// The plan for a window whose own size is current_size. A saved position that would put the window
// off every monitor is dropped, so the window is centred as if nothing had been saved.
RestorePlan plan_restore(const WindowRecord& saved, Size current_size, const std::vector<Rect>& monitors);

}  // namespace kelmo::platform::window_state
