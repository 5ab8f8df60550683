#include "platform/window_state/placement.hpp"

#include <algorithm>

namespace kelmo::platform::window_state {

bool visible_on(Point position, Size size, const std::vector<Rect>& monitors) {
  const long need_w = std::min(kMinVisibleWidth, size.width);
  const long need_h = std::min(kMinVisibleHeight, size.height);
  // Overlap is measured per monitor and never summed. At x 1900, an 800-wide window on a 1920-wide
  // monitor shows 1920 - 1900 = 20 columns, below 64, so that monitor does not count.
  for (const Rect& m : monitors) {
    // long: coordinates are bounded when read, but a monitor rectangle comes from the toolkit.
    const long left = std::max<long>(position.x, m.x);
    const long right = std::min<long>(long{position.x} + size.width, long{m.x} + m.width);
    const long top = std::max<long>(position.y, m.y);
    const long bottom = std::min<long>(long{position.y} + size.height, long{m.y} + m.height);
    if (right - left >= need_w && bottom - top >= need_h && need_w > 0 && need_h > 0) return true;
  }
  return false;
}

Point centred_in(const Rect& area, Size size) {
  auto start = [](int origin, int room, int length) {
    return room > length ? static_cast<int>(origin + (long{room} - length) / 2) : origin;
  };
  return Point{start(area.x, area.width, size.width), start(area.y, area.height, size.height)};
}

RestorePlan plan_restore(const WindowRecord& saved, Size current_size, const std::vector<Rect>& monitors) {
  RestorePlan plan;
  plan.size = saved.size;
  if (saved.position && visible_on(*saved.position, saved.size.value_or(current_size), monitors)) {
    plan.position = saved.position;
  }
  plan.maximize = saved.maximized.value_or(false);
  plan.fullscreen = saved.fullscreen.value_or(false);
  plan.decorated = saved.decorated;
  return plan;
}

}  // namespace kelmo::platform::window_state
