#pragma once
// The one way work reaches a GLib main context from another place.

#include <glib.h>

#include <functional>

namespace kelmo::platform::glib {

// Any thread. Queues fn on `context` (null: the default context) as an idle source of default
// priority, so it runs on the thread that iterates that context, later: never inline, even on
// that thread. The source owns fn: it is destroyed once it ran, or with the context if it never
// runs. An exception fn throws is reported under `area` (a literal) and goes no further.
void post(GMainContext* context, std::function<void()> fn, const char* area = "main loop");

}  // namespace kelmo::platform::glib
