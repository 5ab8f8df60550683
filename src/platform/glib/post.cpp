#include "platform/glib/post.hpp"

#include <memory>

#include "platform/guard.hpp"

namespace kelmo::platform::glib {
namespace {

struct Work {
  std::function<void()> fn;
  const char* area;
};

gboolean run_work(gpointer data) {
  auto* work = static_cast<Work*>(data);
  guarded(work->area, [work] { work->fn(); });
  return G_SOURCE_REMOVE;
}

void free_work(gpointer data) { std::unique_ptr<Work> reclaim(static_cast<Work*>(data)); }

}  // namespace

void post(GMainContext* context, std::function<void()> fn, const char* area) {
  // An idle source, not g_main_context_invoke: invoke runs the work on the calling thread when it
  // happens to own the context, so a caller could never rely on "later".
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_work,
                        std::make_unique<Work>(Work{std::move(fn), area}).release(), free_work);
  g_source_attach(source, context);
  g_source_unref(source);
}

}  // namespace kelmo::platform::glib
