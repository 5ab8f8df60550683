#include "platform/window_state/window_state.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <map>
#include <vector>

#include "platform/guard.hpp"
#include "platform/window_state/placement.hpp"

namespace kelmo::platform::window_state {

// What the guard reports a failed callback under.
constexpr std::string_view kArea = "window state";

namespace {

std::vector<Rect> monitor_areas(GtkWindow* window) {
  std::vector<Rect> out;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (!display) return out;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (!monitor) continue;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    out.push_back(Rect{area.x, area.y, area.width, area.height});
  }
  return out;
}

bool normal_state(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // A window that has no GdkWindow yet counts as normal; sample() tests for a mapped window first,
  // so it never measures one in that state.
  if (!gdk) return true;
  return (gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) == 0;
}

}  // namespace

void centre_on_primary(void* gtk_window) {
  if (!gtk_window || !GTK_IS_WINDOW(gtk_window)) return;
  GtkWindow* window = GTK_WINDOW(gtk_window);
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_default_size(window, &width, &height);
  if (width <= 0 || height <= 0) gtk_window_get_size(window, &width, &height);
  const Point at = centred_in(Rect{area.x, area.y, area.width, area.height}, Size{width, height});
  // GTK's own centring would pick the monitor under the pointer.
  gtk_window_set_position(window, GTK_WIN_POS_NONE);
  gtk_window_move(window, at.x, at.y);
}

struct WindowStateManager::impl {
  struct Tracked {
    impl* owner = nullptr;
    std::string label;
    GtkWindow* window = nullptr;
    std::vector<gulong> handlers;
    guint timer = 0;
    // The window's normal geometry (neither maximized nor fullscreen), what a maximized or hidden
    // window is saved with: the latest seen, and the latest that stayed unchanged for the debounce
    // time. A window manager may resize before it announces maximizing; the settled value then
    // replaces what was seen in between.
    std::optional<Size> size, settled_size;
    std::optional<Point> position, settled_position;
    bool maximized = false;
    bool fullscreen = false;
  };

  Options options;
  std::optional<std::filesystem::path> file;
  // unique_ptr: signal handlers hold the Tracked's address.
  std::map<std::string, std::unique_ptr<Tracked>> windows;

  static void sample(Tracked& t) {
    // Returning early keeps the last normal geometry: a window maximized to 1920x1080 after
    // 800x600 is still recorded as 800x600.
    if (!gtk_widget_get_mapped(GTK_WIDGET(t.window)) || !normal_state(t.window)) return;
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(t.window, &w, &h);
    gtk_window_get_position(t.window, &x, &y);
    if (w > 0 && h > 0) t.size = Size{w, h};
    t.position = Point{x, y};
  }

  static WindowRecord record_of(const Tracked& t, bool visible) {
    WindowRecord r;
    r.size = t.size;
    r.position = t.position;
    r.maximized = t.maximized;
    r.fullscreen = t.fullscreen;
    r.visible = visible;
    r.decorated = gtk_window_get_decorated(t.window) != FALSE;
    return r;
  }

  kelmo::Expected<void> write(const std::vector<std::pair<std::string, WindowRecord>>& records) {
    if (!file) return {};
    // Records of windows this run does not have (or a later version wrote) are kept.
    StateMap all = read_state_file(*file);
    for (const auto& [label, record] : records) all[label] = record;
    return write_state_file(*file, all);
  }

  void save(Tracked& t, bool visible) {
    cancel_timer(t);
    sample(t);
    auto written = write({{t.label, record_of(t, visible)}});
    if (!written) std::fprintf(stderr, "[kelmo] window state: %s\n", written.error().c_str());
  }

  static void cancel_timer(Tracked& t) {
    if (t.timer != 0) g_source_remove(t.timer);
    t.timer = 0;
  }

  static gboolean on_timer(gpointer data) {
    return guarded(
        kArea,
        [&]() -> gboolean {
          auto* t = static_cast<Tracked*>(data);
          t->timer = 0;
          if (normal_state(t->window)) {
            t->settled_size = t->size;
            t->settled_position = t->position;
          }
          t->owner->save(*t, gtk_widget_get_visible(GTK_WIDGET(t->window)) != FALSE);
          return G_SOURCE_REMOVE;
        },
        G_SOURCE_REMOVE);
  }

  void schedule(Tracked& t) {
    cancel_timer(t);
    t.timer = g_timeout_add(static_cast<guint>(options.debounce.count()), on_timer, &t);
  }

  // GDK has updated the window's geometry before this runs.
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
    return guarded(
        kArea,
        [&]() -> gboolean {
          auto* t = static_cast<Tracked*>(data);
          sample(*t);
          t->owner->schedule(*t);
          return FALSE;
        },
        FALSE);
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    return guarded(
        kArea,
        [&]() -> gboolean {
          auto* t = static_cast<Tracked*>(data);
          const bool was_normal = !t->maximized && !t->fullscreen;
          t->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
          t->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
          if (was_normal && (t->maximized || t->fullscreen)) {
            t->size = t->settled_size;
            t->position = t->settled_position;
          }
          t->owner->schedule(*t);
          return FALSE;
        },
        FALSE);
  }

  static void on_hide(GtkWidget*, gpointer data) {
    guarded(kArea, [&] {
      auto* t = static_cast<Tracked*>(data);
      t->owner->save(*t, false);
    });
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    guarded(kArea, [&] {
      auto* t = static_cast<Tracked*>(data);
      impl* self = t->owner;
      std::string label = t->label;
      if (t->timer != 0 || gtk_widget_get_visible(GTK_WIDGET(t->window))) {
        self->save(*t, gtk_widget_get_visible(GTK_WIDGET(t->window)) != FALSE);
      }
      cancel_timer(*t);
      // GTK drops its handlers with the window; ours need not be disconnected.
      t->handlers.clear();
      self->windows.erase(label);
    });
  }

  void restore(Tracked& t) {
    if (!file) return;
    StateMap all = read_state_file(*file);
    auto it = all.find(t.label);
    if (it == all.end()) return;
    int cur_w = 0, cur_h = 0;
    gtk_window_get_default_size(t.window, &cur_w, &cur_h);
    if (cur_w <= 0 || cur_h <= 0) gtk_window_get_size(t.window, &cur_w, &cur_h);
    RestorePlan plan = plan_restore(it->second, Size{cur_w, cur_h}, monitor_areas(t.window));
    if (plan.decorated) gtk_window_set_decorated(t.window, *plan.decorated);
    if (plan.size) {
      gtk_window_set_default_size(t.window, plan.size->width, plan.size->height);
      gtk_window_resize(t.window, plan.size->width, plan.size->height);
      t.size = t.settled_size = plan.size;
    }
    if (plan.position) {
      gtk_window_set_position(t.window, GTK_WIN_POS_NONE);
      gtk_window_move(t.window, plan.position->x, plan.position->y);
      t.position = t.settled_position = plan.position;
    } else if (it->second.position) {
      // Saved somewhere no monitor shows now: centre instead.
      centre_on_primary(t.window);
    }
    if (plan.maximize) gtk_window_maximize(t.window);
    if (plan.fullscreen) gtk_window_fullscreen(t.window);
  }
};

WindowStateManager::WindowStateManager(Options options) : m_impl(std::make_unique<impl>()) {
  // Must come before the move below, after which options can no longer be relied on.
  m_impl->file = options.file ? options.file : state_file_path(options.identifier);
  m_impl->options = std::move(options);
}

WindowStateManager::~WindowStateManager() {
  // Windows still in the map outlive the manager: without this, GTK or a timer would call back
  // into freed entries. Nothing is saved here.
  for (auto& [label, t] : m_impl->windows) {
    impl::cancel_timer(*t);
    for (gulong id : t->handlers) g_signal_handler_disconnect(t->window, id);
  }
}

void WindowStateManager::track(const std::string& label, void* gtk_window) {
  if (!gtk_window || !GTK_IS_WINDOW(gtk_window) || m_impl->windows.count(label)) return;
  auto t = std::make_unique<impl::Tracked>();
  t->owner = m_impl.get();
  t->label = label;
  t->window = GTK_WINDOW(gtk_window);
  // Done before the handlers are connected, so that the first event already finds the restored
  // values in place.
  m_impl->restore(*t);
  GObject* obj = G_OBJECT(t->window);
  // Stays valid after the move into the map, which hands over ownership without moving the object.
  impl::Tracked* p = t.get();
  t->handlers = {
      g_signal_connect(obj, "configure-event", G_CALLBACK(impl::on_configure), p),
      g_signal_connect(obj, "window-state-event", G_CALLBACK(impl::on_window_state), p),
      g_signal_connect(obj, "hide", G_CALLBACK(impl::on_hide), p),
      g_signal_connect(obj, "destroy", G_CALLBACK(impl::on_destroy), p),
  };
  m_impl->windows.emplace(label, std::move(t));
}

kelmo::Expected<void> WindowStateManager::save_all() {
  std::vector<std::pair<std::string, WindowRecord>> records;
  for (auto& [label, t] : m_impl->windows) {
    impl::cancel_timer(*t);
    impl::sample(*t);
    records.emplace_back(label, impl::record_of(*t, gtk_widget_get_visible(GTK_WIDGET(t->window)) != FALSE));
  }
  if (records.empty()) return {};
  return m_impl->write(records);
}

const std::optional<std::filesystem::path>& WindowStateManager::file() const { return m_impl->file; }

}  // namespace kelmo::platform::window_state
