#pragma once
// No exception may cross a GLib or PipeWire frame: every C callback body runs through guarded().

#include <cstdio>
#include <exception>
#include <utility>

namespace kelmo::platform::capture::portal {

template <class F, class R = decltype(std::declval<F>()())>
R guarded(const char* where, F&& fn, R fallback = R()) noexcept {
  try {
    return std::forward<F>(fn)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[kelmo] capture: %s: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "[kelmo] capture: %s: unknown exception\n", where);
  }
  return fallback;
}

template <class F>
void guarded_void(const char* where, F&& fn) noexcept {
  guarded(where, [&] {
    std::forward<F>(fn)();
    return 0;
  });
}

}  // namespace kelmo::platform::capture::portal
