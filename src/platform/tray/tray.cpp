#include "platform/tray/tray.hpp"

#include <gtk/gtk.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "platform/glib/handle.hpp"
#include "platform/glib/post.hpp"
#include "platform/guard.hpp"

namespace kelmo::platform::tray {
namespace {

// Queued on the default context, the main loop's, also when called there.
void on_main(std::function<void()> fn) { glib::post(nullptr, std::move(fn)); }

}  // namespace

// What a menu knows of one of its items; main thread only.
struct Binding {
  std::string id;
  GtkWidget* widget = nullptr;  // null once the menu is gone
  // Cleared together with widget by ~Menu.
  Menu::impl* menu = nullptr;
};

// ---- MenuItem ----

struct MenuItem::impl {
  // Never changes after create(), so id() reads it without the lock.
  std::string id;
  // Guards text and enabled, which any thread may write.
  mutable std::mutex mutex;
  std::string text;
  bool enabled = true;
  std::shared_ptr<Binding> binding;  // main thread only

  // Main thread: shows the current text and state.
  void apply() {
    // An item outside a menu has nothing to update yet; Menu::build calls apply() once it has
    // bound the item.
    if (!binding || !binding->widget) return;
    std::string t;
    bool e;
    {
      // Copy under the lock and call GTK after releasing it, so a signal handler that calls a
      // setter cannot deadlock.
      std::lock_guard lock(mutex);
      t = text;
      e = enabled;
    }
    gtk_menu_item_set_label(GTK_MENU_ITEM(binding->widget), t.c_str());
    gtk_widget_set_sensitive(binding->widget, e);
  }

  // The task carries no value: apply() reads the state current when it runs, so after two quick
  // changes both tasks show the latest text. The weak pointer drops the update if the item is gone
  // by then.
  static void post_apply(const std::shared_ptr<impl>& self) {
    on_main([weak = std::weak_ptr<impl>(self)] {
      if (auto s = weak.lock()) s->apply();
    });
  }
};

MenuItem::MenuItem(std::shared_ptr<impl> m) : m_impl(std::move(m)) {}
MenuItem::~MenuItem() = default;

std::shared_ptr<MenuItem> MenuItem::create(std::string id, std::string text, bool enabled) {
  auto m = std::make_shared<impl>();
  m->id = std::move(id);
  m->text = std::move(text);
  m->enabled = enabled;
  return std::shared_ptr<MenuItem>(new MenuItem(std::move(m)));
}

const std::string& MenuItem::id() const { return m_impl->id; }

std::string MenuItem::text() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->text;
}

bool MenuItem::enabled() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->enabled;
}

void MenuItem::set_text(std::string text) {
  {
    std::lock_guard lock(m_impl->mutex);
    m_impl->text = std::move(text);
  }
  impl::post_apply(m_impl);
}

void MenuItem::set_enabled(bool enabled) {
  {
    std::lock_guard lock(m_impl->mutex);
    m_impl->enabled = enabled;
  }
  impl::post_apply(m_impl);
}

// ---- Menu ----

struct Menu::impl {
  GtkWidget* menu = nullptr;  // owned (sunk reference)
  GtkWidget* first_separator = nullptr;
  std::vector<std::shared_ptr<Binding>> bindings;
  std::function<void(const std::string&)> on_activate;

  static void on_item_activate(GtkMenuItem*, gpointer data) {
    auto* b = static_cast<Binding*>(data);
    if (!b->menu || !b->menu->on_activate) return;
    // Copies: the handler may drop the menu.
    auto handler = b->menu->on_activate;
    std::string id = b->id;
    guarded("tray", [&] { handler(id); });
  }
};

Menu::Menu(std::unique_ptr<impl> m) : m_impl(std::move(m)) {}

Menu::~Menu() {
  // Items the caller still holds keep their Binding; with widget null, their later apply() calls
  // return early.
  for (auto& b : m_impl->bindings) {
    b->widget = nullptr;
    b->menu = nullptr;
  }
  // Destroying tears the widgets down even if others hold references, then the unref gives up our
  // own. The signal handlers' raw Binding pointers stay valid meanwhile, because m_impl is
  // released only after this body.
  if (m_impl->menu) {
    gtk_widget_destroy(m_impl->menu);
    g_object_unref(m_impl->menu);
  }
}

kelmo::Expected<std::shared_ptr<Menu>> Menu::build(std::vector<MenuEntry> entries) {
  // All entries are checked before any widget is made, so a refused list leaves no item bound. The
  // same item listed twice is caught by its id, as its binding is still null during this pass.
  std::set<std::string> ids;
  for (const MenuEntry& e : entries) {
    if (auto* item = std::get_if<std::shared_ptr<MenuItem>>(&e)) {
      if (!*item) return kelmo::unexpected("a menu item is missing");
      if (!ids.insert((*item)->id()).second)
        return kelmo::unexpected("menu item id \"" + (*item)->id() + "\" is used twice");
      if ((*item)->m_impl->binding)
        return kelmo::unexpected("menu item \"" + (*item)->id() + "\" already belongs to a menu");
    }
  }
  auto m = std::make_unique<impl>();
  m->menu = gtk_menu_new();
  // A new GTK widget has a floating reference; sinking it makes this menu an owner.
  g_object_ref_sink(m->menu);
  for (MenuEntry& e : entries) {
    GtkWidget* widget = nullptr;
    if (auto* item = std::get_if<std::shared_ptr<MenuItem>>(&e)) {
      auto& mi = *(*item)->m_impl;
      widget = gtk_menu_item_new_with_label("");
      // The raw impl pointer remains valid when m moves into the Menu, since only its ownership
      // changes hands.
      auto binding = std::make_shared<Binding>(Binding{mi.id, widget, m.get()});
      g_signal_connect(widget, "activate", G_CALLBACK(impl::on_item_activate), binding.get());
      mi.binding = binding;
      // Keeps the Binding alive for the signal handler even if the caller drops the item.
      m->bindings.push_back(binding);
      // Fills in the empty label and the enabled state; the binding must be set before this.
      mi.apply();
    } else {
      widget = gtk_separator_menu_item_new();
      if (!m->first_separator) m->first_separator = widget;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(m->menu), widget);
  }
  // The indicator exports only visible items.
  gtk_widget_show_all(m->menu);
  return std::shared_ptr<Menu>(new Menu(std::move(m)));
}

void Menu::set_on_activate(std::function<void(const std::string& id)> handler) {
  m_impl->on_activate = std::move(handler);
}

// Borrowed pointers: the caller gets no reference, and they are valid only while the menu lives.
void* Menu::native() const { return m_impl->menu; }
void* Menu::first_separator() const { return m_impl->first_separator; }

// ---- TrayIcon ----

namespace {

// Icon name without extension; build() writes the matching file as "tray-icon.png" in the icon
// theme folder.
constexpr const char* kIconName = "tray-icon";

struct IconFolder {
  std::string path;
  bool shared = false;  // reused by every run: left in place when the icon goes
};

// Whether `path` is a folder of this user that nobody else may enter (not a link to one).
bool private_folder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

// The folder for the icon file the indicator host loads: one per user, reused by every run, so
// that runs ending without a chance to clean up (an exit that skips destructors, a crash) leave
// no more than that one behind. Below XDG_RUNTIME_DIR, else the temporary folder; should a
// folder of that name be unusable there (another user's, a link), a fresh one of this run's.
kelmo::Expected<IconFolder> icon_folder_for_this_user() {
  std::string base;
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt == '/' && std::filesystem::is_directory(rt)) {
    base = rt;
  } else {
    base = g_get_tmp_dir();
  }
  const char* prg = g_get_prgname();
  const std::string name = (prg && *prg ? std::string(prg) : std::string("app")) + "-tray";
  // The temporary folder is shared with other users: the name says whose it is.
  const std::string shared = base + "/" + name + (base == g_get_tmp_dir() ? "-" + std::to_string(::geteuid()) : "");
  if ((::mkdir(shared.c_str(), 0700) == 0 || errno == EEXIST) && private_folder(shared)) return IconFolder{shared, true};
  std::string tmpl = base + "/" + name + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return kelmo::unexpected("cannot create a folder for the tray icon in " + base);
  return IconFolder{std::string(buf.data()), false};
}

kelmo::Expected<void> write_png(const Icon& icon, const std::string& file) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    return kelmo::unexpected("the tray icon's pixels do not match its size");
  }
  glib::GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB,
                                                              TRUE, 8, icon.width, icon.height,
                                                              icon.width * 4, nullptr, nullptr));
  if (!pixbuf) return kelmo::unexpected("cannot make an image of the tray icon");
  GError* raw_error = nullptr;
  const gboolean ok = gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", &raw_error, nullptr);
  glib::GErrorPtr error(raw_error);
  if (!ok)
    return kelmo::unexpected(glib::error_text(error.get(), ("cannot write " + file).c_str()));
  return {};
}

// Another run may be showing the file this one replaces: it never sees half of it.
kelmo::Expected<void> replace_png(const Icon& icon, const std::string& file) {
  std::string tmpl = file + ".XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  const int fd = ::mkstemp(buf.data());
  if (fd < 0) return kelmo::unexpected("cannot write " + file);
  ::close(fd);
  const std::string temporary(buf.data());
  auto written = write_png(icon, temporary);
  if (written && ::rename(temporary.c_str(), file.c_str()) != 0) written = kelmo::unexpected("cannot write " + file);
  if (!written) ::unlink(temporary.c_str());
  return written;
}

}  // namespace

// The indicator library asks for the session bus and looks for the status-notifier watcher at the
// same time, and when it sees the watcher it uses the bus it was given, without checking that the
// bus has come: when the watcher's answer comes first, it never registers the item (and, the
// watcher being there, shows no fallback icon either). So we watch the watcher ourselves, and an
// indicator that has not reached a watcher on the bus a while after seeing it is made anew.
namespace {
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr guint kFirstReconnectCheckMs = 1000;
constexpr guint kLastReconnectCheckMs = 30000;
}  // namespace

struct TrayIcon::impl {
  IndicatorApi api;
  std::string id;
  std::string folder;
  bool shared_folder = false;
  std::string icon_file;
  std::shared_ptr<Menu> menu;
  void* indicator = nullptr;
  GtkWidget* separator = nullptr;
  gulong separator_handler = 0;
  std::function<void(const IconEvent&)> on_icon_event;
  std::mutex mutex;
  std::string tooltip;
  // Main thread: our own watch of the watcher's name, and the pending check of the indicator.
  guint watcher_watch = 0;
  bool watcher_present = false;
  guint reconnect_check = 0;
  guint reconnect_delay_ms = kFirstReconnectCheckMs;

  // Main thread: a new indicator showing the icon, the tooltip and the menu.
  bool make_indicator() {
    indicator =
        api.new_with_path(id.c_str(), kIconName, kCategoryApplicationStatus, folder.c_str());
    if (!indicator) return false;
    apply_tooltip();
    api.set_menu(indicator, menu->native());
    if (separator) api.set_secondary_activate_target(indicator, separator);
    api.set_status(indicator, kStatusActive);
    return true;
  }

  // Main thread. The library keeps a reference of its own on an indicator stuck this way, so
  // dropping ours would leave its bus objects in place: it is disposed outright before the new
  // one claims the same paths.
  void remake_indicator() {
    if (indicator) {
      g_object_run_dispose(G_OBJECT(indicator));
      g_object_unref(indicator);
      indicator = nullptr;
    }
    make_indicator();
  }

  bool indicator_connected() const {
    if (!indicator) return false;
    if (!g_object_class_find_property(G_OBJECT_GET_CLASS(indicator), "connected")) return true;
    gboolean connected = FALSE;
    g_object_get(G_OBJECT(indicator), "connected", &connected, nullptr);
    return connected;
  }

  void schedule_reconnect_check() {
    if (reconnect_check) return;
    reconnect_check = g_timeout_add(reconnect_delay_ms, on_reconnect_check, this);
  }

  static gboolean on_reconnect_check(gpointer data) {
    auto* self = static_cast<impl*>(data);
    self->reconnect_check = 0;
    guarded("tray", [&] {
      if (!self->watcher_present) return;
      if (self->indicator_connected()) {
        self->reconnect_delay_ms = kFirstReconnectCheckMs;
        return;
      }
      self->remake_indicator();
      self->reconnect_delay_ms = std::min(self->reconnect_delay_ms * 2, kLastReconnectCheckMs);
      self->schedule_reconnect_check();
    });
    return G_SOURCE_REMOVE;
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<impl*>(data);
    self->watcher_present = true;
    self->reconnect_delay_ms = kFirstReconnectCheckMs;
    self->schedule_reconnect_check();
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<impl*>(data);
    self->watcher_present = false;
    if (self->reconnect_check) g_source_remove(self->reconnect_check);
    self->reconnect_check = 0;
  }

  void apply_tooltip() {
    std::string t;
    {
      std::lock_guard lock(mutex);
      t = tooltip;
    }
    api.set_title(indicator, t.c_str());
    // The call sets name and description together, so the unchanged icon name is passed again.
    api.set_icon_full(indicator, kIconName, t.c_str());
  }

  static void on_secondary(GtkMenuItem*, gpointer data) {
    auto* self = static_cast<impl*>(data);
    if (!self->on_icon_event) return;
    guarded("tray", [&] { self->on_icon_event(IconEvent{MouseButton::Middle, ButtonState::Up}); });
  }

  // A folder of this run's own goes with the icon; the shared one stays for the next run.
  void remove_icon_file() {
    std::error_code ec;
    if (!folder.empty() && !shared_folder) std::filesystem::remove_all(folder, ec);
  }
};

TrayIcon::TrayIcon(std::shared_ptr<impl> m) : m_impl(std::move(m)) {}

TrayIcon::~TrayIcon() {
  impl& m = *m_impl;
  if (m.watcher_watch) g_bus_unwatch_name(m.watcher_watch);
  if (m.reconnect_check) g_source_remove(m.reconnect_check);
  if (m.separator && m.separator_handler) g_signal_handler_disconnect(m.separator, m.separator_handler);
  if (m.indicator) g_object_unref(m.indicator);
  if (m.menu) m.menu->set_on_activate(nullptr);
  m.remove_icon_file();
}

kelmo::Expected<std::unique_ptr<TrayIcon>> TrayIcon::build(TrayOptions options) {
  const auto& api = system_indicator();
  if (!api) return kelmo::unexpected(api.error());
  return build(std::move(options), *api);
}

kelmo::Expected<std::unique_ptr<TrayIcon>> TrayIcon::build(TrayOptions options, const IndicatorApi& api) {
  if (!options.menu) return kelmo::unexpected("the tray icon needs a menu");
  auto m = std::make_shared<impl>();
  m->api = api;
  m->id = options.id;
  m->tooltip = options.tooltip;
  m->menu = options.menu;
  m->on_icon_event = std::move(options.on_icon_event);

  auto folder = icon_folder_for_this_user();
  if (!folder) return kelmo::unexpected(folder.error());
  m->folder = folder->path;
  m->shared_folder = folder->shared;
  m->icon_file = m->folder + "/" + kIconName + ".png";
  if (auto written = replace_png(options.icon, m->icon_file); !written) {
    m->remove_icon_file();
    return kelmo::unexpected(written.error());
  }

  m->separator = static_cast<GtkWidget*>(m->menu->first_separator());
  if (!m->make_indicator()) {
    m->remove_icon_file();
    return kelmo::unexpected("the tray indicator could not be created");
  }
  m->menu->set_on_activate(std::move(options.on_menu_event));
  if (m->separator) {
    m->separator_handler =
        g_signal_connect(m->separator, "activate", G_CALLBACK(impl::on_secondary), m.get());
  }
  m->watcher_watch =
      g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                       impl::on_watcher_appeared, impl::on_watcher_vanished, m.get(), nullptr);
  return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(m)));
}

const std::string& TrayIcon::id() const { return m_impl->id; }
const std::string& TrayIcon::icon_folder() const { return m_impl->folder; }

void TrayIcon::set_tooltip(std::string tooltip) {
  {
    std::lock_guard lock(m_impl->mutex);
    m_impl->tooltip = std::move(tooltip);
  }
  // The weak pointer lets a queued update lapse if the tray icon is destroyed first.
  on_main([weak = std::weak_ptr<impl>(m_impl)] {
    if (auto s = weak.lock()) s->apply_tooltip();
  });
}

}  // namespace kelmo::platform::tray
