// libFuzzer target for the window-state file: the input is the file's text, read from disk as at
// start-up, then serialised and read again, and each record planned onto a desktop of two monitors.
// Whatever the file holds, reading keeps only values within bounds, the records survive a write,
// and a plan never puts a window off every monitor.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/window_state/placement.hpp"
#include "platform/window_state/state_file.hpp"

namespace {

namespace ws = kelmo::platform::window_state;
using kelmo_fuzz::check;

const std::vector<ws::Rect> kMonitors = {{0, 0, 1920, 1080}, {1920, -200, 2560, 1440}};

void check_record(const ws::WindowRecord& r) {
  if (r.size) {
    check(r.size->width >= 1 && r.size->width <= ws::kMaxSide, "width within bounds");
    check(r.size->height >= 1 && r.size->height <= ws::kMaxSide, "height within bounds");
  }
  if (r.position) {
    check(r.position->x >= -ws::kMaxCoordinate && r.position->x <= ws::kMaxCoordinate, "x");
    check(r.position->y >= -ws::kMaxCoordinate && r.position->y <= ws::kMaxCoordinate, "y");
  }
  for (const ws::Size current :
       {ws::Size{800, 600}, ws::Size{1, 1}, ws::Size{ws::kMaxSide, ws::kMaxSide}}) {
    const auto plan = ws::plan_restore(r, current, kMonitors);
    if (plan.position) {
      check(ws::visible_on(*plan.position, plan.size.value_or(current), kMonitors),
            "a kept position is on a monitor");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kelmo_fuzz::Scratch scratch;
  const auto file = scratch.path() / ws::kStateFileName;
  scratch.write(ws::kStateFileName, kelmo_fuzz::as_text(data, size));

  const ws::StateMap states = ws::read_state_file(file);
  check(states == ws::parse_state(kelmo_fuzz::as_text(data, size)), "the file reads as its text");
  for (const auto& [label, record] : states) check_record(record);

  const std::string text = ws::serialize_state(states);
  check(ws::parse_state(text) == states, "written records read back the same");
  check(ws::serialize_state(ws::parse_state(text)) == text, "writing is stable");
  return 0;
}
