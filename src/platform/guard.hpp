#pragma once
// The guard around every callback that a C library calls (GLib, GTK and WebKit signals,
// GStreamer probes and bus watches, X11 error handlers, PipeWire stream events, libcurl
// callbacks): an exception must never unwind into a C frame.

#include <string_view>
#include <utility>

namespace kelmo::platform {

// Inside a catch block: writes "[kelmo] {area}: {what}" for the exception being handled.
void report_current_exception(std::string_view area) noexcept;

// Runs fn; whatever it throws is reported under `area` and goes no further.
template <class Fn>
void guarded(std::string_view area, Fn&& fn) noexcept {
  try {
    std::forward<Fn>(fn)();
  } catch (...) {
    report_current_exception(area);
  }
}

// Runs fn and returns its result; when it throws, the exception is reported under `area` and the
// fallback (the C library's safe answer) is returned instead.
template <class Fn, class R>
R guarded(std::string_view area, Fn&& fn, R fallback) noexcept {
  try {
    return std::forward<Fn>(fn)();
  } catch (...) {
    report_current_exception(area);
    return fallback;
  }
}

}  // namespace kelmo::platform
