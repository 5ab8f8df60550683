// The tray icon on a private X server and session bus, seen by a status-notifier watcher that
// speaks the host side of the StatusNotifierItem and dbusmenu protocols.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/tray/tray.hpp"
#include "support/main_loop.hpp"
#include "support/session.hpp"

namespace tray = kelmo::platform::tray;
using kelmo::testing::SessionBus;
using kelmo::testing::TempDir;
using kelmo::testing::XServer;

namespace {

// Drives the tray icon from the far end of the bus and checks what a desktop host would see. One
// environment starts an X server and a session bus, points the process at them and initialises
// GTK; the tests read its result from the shared ready flag. A fake watcher on its own connection
// records which item registers, then queries that item's properties, menu layout and events while
// pumping the main loop, because icon and watcher share this thread. The watcher has to own its
// bus name before an icon is built. Later tests cover the folder shared between runs, registration
// when the bus arrives late, menu rules, queued changes and docking without a watcher.
std::optional<XServer> g_x;
std::optional<SessionBus> g_bus;
// Serves as XDG_RUNTIME_DIR for the whole run, so folders left in it by one test are still there
// for the next.
std::unique_ptr<TempDir> g_runtime;
// Stays false when the X server, the bus or GTK fails to start; each test asserts it before
// touching GTK.
bool g_ready = false;
constexpr const char* kSessionFailed = "Xvfb or dbus-daemon did not start, or GTK could not open the display";

class Session : public ::testing::Environment {
 public:
  void SetUp() override {
    g_x = XServer::start();
    g_bus = SessionBus::start();
    // Returning here leaves g_ready false, so a failed start shows up as an assertion in each test
    // and not as a crash on an empty optional.
    if (!g_x || !g_bus) return;
    g_runtime = std::make_unique<TempDir>();
    ::chmod(g_runtime->path().c_str(), 0700);
    ::setenv("DISPLAY", g_x->display.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", g_bus->address.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", g_runtime->path().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // Comes after the environment is set, because GTK opens the display named by DISPLAY during
    // this call, and the bus address has to be in place before anything connects.
    g_ready = gtk_init_check(nullptr, nullptr);
  }
  void TearDown() override {
    // Undone in the reverse order of the start: the folder, then the bus, then the X server.
    g_runtime.reset();
    g_bus.reset();
    g_x.reset();
  }
};

// Runs during static initialisation, which registers the environment before the tests start.
// GoogleTest takes ownership of the Session, so nothing here deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Session);

using kelmo::testing::pump_until;

// Owns one reference to a GVariant and drops it on destruction. It can be moved but not copied, so
// a reference has a single owner; null stands for no value, such as a failed call.
struct VariantPtr {
  GVariant* v = nullptr;
  VariantPtr() = default;
  explicit VariantPtr(GVariant* p) : v(p) {}
  VariantPtr(VariantPtr&& o) noexcept : v(o.v) { o.v = nullptr; }
  // Swaps instead of releasing: the old value goes to the source and is unreferenced when that is
  // destroyed.
  VariantPtr& operator=(VariantPtr&& o) noexcept {
    std::swap(v, o.v);
    return *this;
  }
  ~VariantPtr() {
    if (v) g_variant_unref(v);
  }
  explicit operator bool() const { return v != nullptr; }
};

// The host's side: owns org.kde.StatusNotifierWatcher and calls items, on its own connection.
class Watcher {
 public:
  // Opens a connection separate from the process's shared one, so the item sees the watcher as a
  // different bus client. The object is exported before the name is requested, so whoever sees the
  // name appear finds the object already there to answer.
  Watcher() {
    conn_ = g_dbus_connection_new_for_address_sync(
        g_bus->address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    node_ = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
        "</interface></node>",
        nullptr);
    // There is no setter because the three properties are declared read-only.
    static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
    registration_ = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable,
                                                      this, nullptr, nullptr);
    // Flag 4 asks the bus not to queue the request when the name is taken, and reply 1 means this
    // connection is now the primary owner. A failed call leaves the code at 0, so owned_ stays
    // false in that case too.
    VariantPtr r(g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", "RequestName",
                                             g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                             G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    guint32 code = 0;
    if (r) g_variant_get(r.v, "(u)", &code);
    owned_ = code == 1;
  }
  // Gives the name back with a blocking call, so it is free on the bus before the next test's
  // Watcher asks for it. The connection is released last because both earlier steps use it.
  ~Watcher() {
    g_dbus_connection_unregister_object(conn_, registration_);
    VariantPtr r(g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", "ReleaseName",
                                             g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), nullptr,
                                             G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    g_dbus_node_info_unref(node_);
    g_object_unref(conn_);
  }

  bool owned() const { return owned_; }
  const std::string& item_bus() const { return item_bus_; }
  const std::string& item_path() const { return item_path_; }

  // Calls a method and runs the main loop until the answer comes (the item answers from it).
  VariantPtr call(const std::string& path, const char* iface, const char* method, GVariant* params,
                  const char* reply_type = nullptr) {
    // Lives on this stack frame and is filled in by the callback; the pump below waits for done
    // before value is read.
    struct Result {
      bool done = false;
      GVariant* value = nullptr;
    } result;
    // Has to be asynchronous: a blocking call would stop the very loop the item needs to answer.
    // With a reply type given, an answer of another shape counts as an error. Errors are dropped
    // and come back as an empty VariantPtr, which callers test.
    g_dbus_connection_call(
        conn_, item_bus_.c_str(), path.c_str(), iface, method, params,
        reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          auto* r = static_cast<Result*>(data);
          r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
          r->done = true;
        },
        &result);
    pump_until([&] { return result.done; });
    return VariantPtr(result.value);
  }

  // Reads one property of the registered item. A failure returns a marker text in angle brackets,
  // so a failed comparison prints whether the item was silent or gave another type.
  std::string item_string(const char* property) {
    auto r = call(item_path_, "org.freedesktop.DBus.Properties", "Get",
                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), "(v)");
    if (!r) return "<no answer>";
    GVariant* inner = nullptr;
    g_variant_get(r.v, "(v)", &inner);
    // Takes over the reference that unpacking "(v)" returned; the text is copied into the returned
    // string before it is dropped.
    VariantPtr holder(inner);
    // Object paths are accepted as well as strings because the Menu property, read through this
    // method, is a path.
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH)) {
      return g_variant_get_string(inner, nullptr);
    }
    return "<not a string>";
  }

 private:
  // Records who registered. The bus name is taken from the message's sender, not from the
  // argument. An argument starting with a slash is the item's path, so "/a/b" is kept as it is;
  // for anything else, such as "org.x.Item", the path falls back to "/StatusNotifierItem". A later
  // registration replaces the earlier one.
  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      self->item_bus_ = sender;
      self->item_path_ = service && service[0] == '/' ? service : "/StatusNotifierItem";
    }
    // Also answers RegisterStatusNotifierHost, which records nothing, so that the caller does not
    // wait for a timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  // Handles the two fixed properties first; what is left is the list of registered items. GDBus
  // takes over the returned value.
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                               GError**, gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    // Joins bus name and path into one string: sender ":1.5" with path "/a/b" is listed as
    // ":1.5/a/b". Before any registration the list is empty but still a valid array.
    if (!self->item_bus_.empty()) g_variant_builder_add(&b, "s", (self->item_bus_ + self->item_path_).c_str());
    return g_variant_builder_end(&b);
  }

  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
  // The constructor cannot report failure, so it leaves the result here and tests assert owned()
  // before building an icon.
  bool owned_ = false;
  // Both stay empty until an item registers; tests wait for item_bus_ to fill before calling the
  // item.
  std::string item_bus_, item_path_;
};

// One entry of the exported menu as a host sees it.
struct Shown {
  int id;
  std::string type;  // "separator" or "standard"
  std::string label;
  bool enabled;
  // Leaves out id, so expected lists can write 0 for it whatever number the exported menu uses.
  bool operator==(const Shown& o) const { return type == o.type && label == o.label && enabled == o.enabled; }
};

// GoogleTest prints values through this when a layout comparison fails.
std::ostream& operator<<(std::ostream& os, const Shown& s) {
  return os << "{" << s.type << " \"" << s.label << "\" " << (s.enabled ? "enabled" : "disabled") << "}";
}

// Fetches the menu over the bus and flattens its top level. The request names parent 0, the root,
// with depth -1 for no limit and an empty property list for all properties. An unanswered call
// gives an empty vector. Submenus are not descended into.
std::vector<Shown> layout(Watcher& w, const std::string& menu_path) {
  std::vector<Shown> out;
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("as"));
  auto r =
      w.call(menu_path, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(iias)", 0, -1, &props), "(u(ia{sv}av))");
  if (!r) return out;
  // The reply is a revision followed by the root item, and the root is (id, properties, children):
  // index 1 picks the root and index 2 its children.
  VariantPtr root(g_variant_get_child_value(r.v, 1));
  VariantPtr children(g_variant_get_child_value(root.v, 2));
  for (gsize i = 0; i < g_variant_n_children(children.v); ++i) {
    VariantPtr boxed(g_variant_get_child_value(children.v, i));
    // Children travel as an array of variants, so each one has to be unwrapped before its fields
    // can be read.
    VariantPtr child(g_variant_get_variant(boxed.v));
    // Starts from the protocol's defaults, since a property at its default may be left out of the
    // reply. An entry (3, {label: "Quit Kelmo"}, []) becomes id 3, "standard", "Quit Kelmo",
    // enabled.
    Shown s{0, "standard", "", true};
    VariantPtr id(g_variant_get_child_value(child.v, 0));
    s.id = g_variant_get_int32(id.v);
    VariantPtr dict(g_variant_get_child_value(child.v, 1));
    const gchar* text = nullptr;
    gboolean enabled = TRUE;
    // The "&s" format lends a pointer into dict, so the text is copied into s before dict goes at
    // the end of the round.
    if (g_variant_lookup(dict.v, "type", "&s", &text)) s.type = text;
    if (g_variant_lookup(dict.v, "label", "&s", &text)) s.label = text;
    if (g_variant_lookup(dict.v, "enabled", "b", &enabled)) s.enabled = enabled;
    gboolean visible = TRUE;
    // An entry explicitly marked invisible is skipped, as a host would not show it; one without
    // the property counts as visible.
    if (g_variant_lookup(dict.v, "visible", "b", &visible) && !visible) continue;
    out.push_back(s);
  }
  return out;
}

// Fills 32 × 32 pixels of four bytes, 4096 in all, with one colour whose channels all differ, so
// that swapped channels would show up when the PNG is read back.
tray::Icon test_icon() {
  tray::Icon icon{32, 32, std::vector<unsigned char>(32 * 32 * 4)};
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    icon.rgba[i] = 0x12;
    icon.rgba[i + 1] = 0x34;
    icon.rgba[i + 2] = 0x56;
    icon.rgba[i + 3] = 0xff;
  }
  return icon;
}

// Gives each test a watcher, a five-entry menu and a registered icon, and collects the events that
// the icon's handlers report.
class TrayOnABus : public ::testing::Test {
 protected:
  void SetUp() override {
    KELMO_REQUIRE_TOOLS("Xvfb", "dbus-daemon");
    ASSERT_TRUE(g_ready) << kSessionFailed;
    ASSERT_TRUE(tray::system_indicator()) << tray::system_indicator().error();
    // Created before the icon, so the item finds a watcher on the bus when it looks for one.
    watcher_ = std::make_unique<Watcher>();
    ASSERT_TRUE(watcher_->owned());
    open_ = tray::MenuItem::create("open", "Open Kelmo", true);
    update_ = tray::MenuItem::create("update", "Kelmo is up to date", false);
    quit_ = tray::MenuItem::create("quit", "Quit Kelmo", true);
    auto menu = tray::Menu::build({open_, tray::Separator{}, update_, tray::Separator{}, quit_});
    ASSERT_TRUE(menu) << menu.error();
    // Taken here, on the thread that pumps the loop, for the handlers to compare against.
    main_thread_ = std::this_thread::get_id();
    tray::TrayOptions options;
    options.icon = test_icon();
    options.tooltip = "Kelmo";
    options.menu = *menu;
    options.on_menu_event = [this](const std::string& id) {
      menu_events_.push_back(id);
      // The AND makes a single call from another thread stick: later calls on the main thread
      // cannot turn the flag back to true.
      on_main_thread_ = on_main_thread_ && std::this_thread::get_id() == main_thread_;
    };
    options.on_icon_event = [this](const tray::IconEvent& e) {
      icon_events_.push_back(e);
      on_main_thread_ = on_main_thread_ && std::this_thread::get_id() == main_thread_;
    };
    auto built = tray::TrayIcon::build(std::move(options));
    ASSERT_TRUE(built) << built.error();
    icon_ = std::move(*built);
    // Registration is a method call served by the watcher from the main loop, so it arrives only
    // while the loop is pumped.
    ASSERT_TRUE(pump_until([&] { return !watcher_->item_bus().empty(); })) << "the item never registered";
    // Asks the item for its menu path instead of assuming one, as a host would.
    menu_path_ = watcher_->item_string("Menu");
  }
  void TearDown() override {
    // The icon goes while its watcher is still on the bus. The last pump has a condition that is
    // never met, so it runs its full 20 ms and lets work queued by the teardown finish before the
    // next test.
    icon_.reset();
    watcher_.reset();
    pump_until([] { return false; }, std::chrono::milliseconds(20));
  }

  // Looks an entry up by its label, since menu events are addressed by the number in the exported
  // layout. Returns -1 when no visible entry has that label.
  int id_of(const std::string& label) {
    for (const auto& s : layout(*watcher_, menu_path_)) {
      if (s.label == label) return s.id;
    }
    return -1;
  }

  std::unique_ptr<Watcher> watcher_;
  std::shared_ptr<tray::MenuItem> open_, update_, quit_;
  std::unique_ptr<tray::TrayIcon> icon_;
  std::string menu_path_;
  std::thread::id main_thread_;
  std::vector<std::string> menu_events_;
  std::vector<tray::IconEvent> icon_events_;
  bool on_main_thread_ = true;
};

TEST_F(TrayOnABus, RegistersAsStatusNotifierItemWithIdTitleAndIconFile) {
  EXPECT_EQ(watcher_->item_string("Id"), "tray");
  EXPECT_EQ(watcher_->item_string("Title"), "Kelmo");
  EXPECT_EQ(watcher_->item_string("Status"), "Active");
  const std::string folder = watcher_->item_string("IconThemePath");
  EXPECT_EQ(folder, icon_->icon_folder());
  // Builds the path the way a host does, from the theme folder and the icon name, which carries no
  // extension.
  const std::string file = folder + "/" + watcher_->item_string("IconName") + ".png";

  GdkPixbuf* png = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  ASSERT_NE(png, nullptr) << file;
  EXPECT_EQ(gdk_pixbuf_get_width(png), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(png), 32);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(png));
  const guchar* px = gdk_pixbuf_get_pixels(png);
  // Compares the first pixel as four channels. The alpha assertion above is what makes the fourth
  // byte belong to this pixel and not to the next.
  EXPECT_EQ(std::vector<int>(px, px + 4), (std::vector<int>{0x12, 0x34, 0x56, 0xff}));
  g_object_unref(png);

  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // Masks off the file type bits and requires that the owner alone has access.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A search from position 0 that returns 0 means the folder's path starts with the runtime
  // directory.
  EXPECT_EQ(folder.rfind(g_runtime->path().string(), 0), 0u) << folder;
}

TEST_F(TrayOnABus, ExportsTheMenuInOrderWithTextsAndEnabledFlags) {
  std::vector<Shown> expected = {{0, "standard", "Open Kelmo", true},
                                 {0, "separator", "", true},
                                 {0, "standard", "Kelmo is up to date", false},
                                 {0, "separator", "", true},
                                 {0, "standard", "Quit Kelmo", true}};
  EXPECT_EQ(layout(*watcher_, menu_path_), expected);
}

TEST_F(TrayOnABus, ItemsAndTooltipChangeFromAnotherThread) {
  // The thread is joined before anything is pumped, so the three calls have to return without the
  // main loop running.
  std::thread([&] {
    update_->set_text("Restart to update (1.2.3)");
    update_->set_enabled(true);
    icon_->set_tooltip("Kelmo — up to date");
  }).join();
  EXPECT_TRUE(pump_until([&] {
    auto shown = layout(*watcher_, menu_path_);
    // The size check comes first so that shown[2], the update entry, is not read from a short or
    // empty layout.
    return shown.size() == 5 && shown[2] == Shown{0, "standard", "Restart to update (1.2.3)", true};
  }));
  EXPECT_TRUE(pump_until([&] { return watcher_->item_string("Title") == "Kelmo — up to date"; }));
  EXPECT_EQ(update_->text(), "Restart to update (1.2.3)");
  EXPECT_TRUE(update_->enabled());
}

TEST_F(TrayOnABus, ClickedItemReachesTheMenuHandlerWithItsIdOnTheMainThread) {
  const int quit = id_of("Quit Kelmo");
  ASSERT_GE(quit, 0);
  // Plays the host reporting a click: the entry's id, the event name, an unused value and a zero
  // timestamp. The number goes in, and the handler has to report the text id "quit".
  watcher_->call(menu_path_, "com.canonical.dbusmenu", "Event",
                 g_variant_new("(isvu)", quit, "clicked", g_variant_new_int32(0), 0u));
  ASSERT_TRUE(pump_until([&] { return !menu_events_.empty(); }));
  EXPECT_EQ(menu_events_, std::vector<std::string>{"quit"});
  EXPECT_TRUE(on_main_thread_);
}

TEST_F(TrayOnABus, MiddleClickIsTheOneIconEventReported) {
  // SecondaryActivate is the protocol's call for a middle click; the two numbers are screen
  // coordinates.
  watcher_->call(watcher_->item_path(), "org.kde.StatusNotifierItem", "SecondaryActivate", g_variant_new("(ii)", 5, 5));
  ASSERT_TRUE(pump_until([&] { return !icon_events_.empty(); }));
  // One click has to give one event, in the Up state, with no separate event for the press.
  ASSERT_EQ(icon_events_.size(), 1u);
  EXPECT_EQ(icon_events_[0].button, tray::MouseButton::Middle);
  EXPECT_EQ(icon_events_[0].state, tray::ButtonState::Up);
  EXPECT_TRUE(menu_events_.empty());
  EXPECT_TRUE(on_main_thread_);
}

// The user's one tray folder, as the icon names it.
std::filesystem::path shared_folder() {
  const char* prg = g_get_prgname();
  return g_runtime->path() / ((prg && *prg ? std::string(prg) : std::string("app")) + "-tray");
}

// An icon with a one-item menu, as a run builds it.
kelmo::Expected<std::unique_ptr<tray::TrayIcon>> another_icon() {
  auto menu = tray::Menu::build({tray::MenuItem::create("x", "X", true)});
  if (!menu) return kelmo::unexpected(menu.error());
  tray::TrayOptions options;
  options.icon = test_icon();
  options.menu = *menu;
  return tray::TrayIcon::build(std::move(options));
}

// Sorted because directory iteration has no defined order.
std::vector<std::string> runtime_entries() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(g_runtime->path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A run that ends without destroying its icon (the process exits at once, or crashes) leaves the
// folder for the next run to reuse, never one more folder per run.
TEST_F(TrayOnABus, EveryIconOfTheUserUsesOneFolder) {
  EXPECT_EQ(icon_->icon_folder(), shared_folder().string());
  for (int run = 0; run < 3; ++run) {
    auto again = another_icon();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)->icon_folder(), shared_folder().string());
    // Gives up ownership, so the destructor does not run and the icon stays alive while the next
    // round builds another.
    again->release();  // never destroyed, as at an exit that runs no destructors
  }
  icon_.reset();
  // Destroying the fixture's icon must leave the shared folder in place, and four icons must have
  // left this single entry in the runtime directory.
  EXPECT_EQ(runtime_entries(), std::vector<std::string>{shared_folder().filename()});
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(shared_folder())) files.push_back(e.path().filename());
  // Each icon writes the same file name, so the folder does not fill up either.
  EXPECT_EQ(files, std::vector<std::string>{"tray-icon.png"});
}

// A folder of that name that is not the user's private one (here a link to another folder) is
// not used: the icon gets a fresh folder of its own, which goes with it.
TEST_F(TrayOnABus, AFolderPlantedUnderTheNameIsNotUsed) {
  // Destroys the fixture's icon first, so that the real folder can be removed and replaced by the
  // link.
  icon_.reset();
  TempDir elsewhere;
  std::filesystem::remove_all(shared_folder());
  std::filesystem::create_directory_symlink(elsewhere.path(), shared_folder());
  auto icon = another_icon();
  ASSERT_TRUE(icon) << icon.error();
  const std::string folder = (*icon)->icon_folder();
  EXPECT_NE(folder, shared_folder().string());
  // The fresh folder's name is the shared name, a dash and some ending, so it is a sibling of the
  // link and not inside it.
  EXPECT_EQ(folder.rfind(shared_folder().string() + "-", 0), 0u) << folder;
  // Shows that nothing was written through the link.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  icon->reset();
  EXPECT_FALSE(std::filesystem::exists(folder));
  // Removes the link itself, not its target, because the runtime directory is shared and later
  // tests expect the name to be free.
  std::filesystem::remove(shared_folder());
}

// Holds the threads of GIO's task pool (ten, its size while nothing else runs there), so that
// the asynchronous work queued meanwhile runs one task at a time, in order, as the pool grows by
// one thread each tenth of a second while it is full.
class BusyTaskPool {
 public:
  // Starts one blocking task per thread and waits up to ten seconds until all of them are counted
  // in holding_. If fewer have started by then, full() is false and the test stops there.
  explicit BusyTaskPool(int threads) {
    for (int i = 0; i < threads; ++i) {
      GTask* task = g_task_new(nullptr, nullptr, nullptr, nullptr);
      g_task_set_task_data(task, this, nullptr);
      // Receives the object as task data because the function is passed as a plain pointer and
      // cannot capture anything.
      g_task_run_in_thread(task, [](GTask*, gpointer, gpointer data, GCancellable*) {
        auto* self = static_cast<BusyTaskPool*>(data);
        std::unique_lock lock(self->mutex_);
        ++self->holding_;
        self->changed_.notify_all();
        self->changed_.wait(lock, [&] { return self->released_; });
        --self->holding_;
        self->changed_.notify_all();
      });
      g_object_unref(task);
    }
    std::unique_lock lock(mutex_);
    full_ = changed_.wait_for(lock, std::chrono::seconds(10), [&] { return holding_ == threads; });
  }
  // Waits until the held tasks have counted themselves out, because they use this object's mutex
  // and condition until then.
  ~BusyTaskPool() {
    std::unique_lock lock(mutex_);
    released_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return holding_ == 0; });
  }
  // Whether every thread asked for is held.
  bool full() const { return full_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int holding_ = 0;
  bool released_ = false;
  bool full_ = false;
};

// The indicator library asks for the session bus and looks for the watcher at once, and reads
// the bus it was given when it sees the watcher: when the watcher's answer comes first, the
// library never registers by itself. Here its own request for the bus runs last.
TEST(TrayWatcherFirst, IconRegistersWhenTheWatcherIsSeenBeforeTheLibraryHasTheBus) {
  KELMO_REQUIRE_TOOLS("Xvfb", "dbus-daemon");
  ASSERT_TRUE(g_ready) << kSessionFailed;
  ASSERT_TRUE(tray::system_indicator()) << tray::system_indicator().error();
  Watcher watcher;
  ASSERT_TRUE(watcher.owned());
  auto menu = tray::Menu::build({tray::MenuItem::create("quit", "Quit Kelmo", true)});
  ASSERT_TRUE(menu);
  tray::TrayOptions options;
  options.icon = test_icon();
  options.tooltip = "Kelmo";
  options.menu = *menu;
  std::unique_ptr<tray::TrayIcon> icon;
  {
    // The pool has to be full before the build, or the library's request for the bus could run
    // straight away and the order under test would not arise.
    BusyTaskPool pool(10);
    ASSERT_TRUE(pool.full());
    auto built = tray::TrayIcon::build(std::move(options));
    ASSERT_TRUE(built) << built.error();
    icon = std::move(*built);
    // Pumps while the pool is still held: with one more thread each tenth of a second, 600 ms
    // leaves room for about six queued tasks, one after another. The closing brace then frees the
    // held threads.
    kelmo::testing::pump_for(std::chrono::milliseconds(600));
  }
  ASSERT_TRUE(pump_until([&] { return !watcher.item_bus().empty(); }))
      << "the item never registered";
  EXPECT_EQ(watcher.item_string("Id"), "tray");
  EXPECT_EQ(watcher.item_string("Status"), "Active");
  EXPECT_EQ(layout(watcher, watcher.item_string("Menu")),
            (std::vector<Shown>{{0, "standard", "Quit Kelmo", true}}));
}

TEST(TrayMenu, BuildRefusesDuplicateMissingOrSharedItems) {
  KELMO_REQUIRE_TOOLS("Xvfb", "dbus-daemon");
  ASSERT_TRUE(g_ready) << kSessionFailed;
  auto a = tray::MenuItem::create("a", "A", true);
  auto a2 = tray::MenuItem::create("a", "A again", true);
  // The texts differ but the ids match, and that alone has to fail the build.
  EXPECT_FALSE(tray::Menu::build({a, a2}));
  EXPECT_FALSE(tray::Menu::build({a, std::shared_ptr<tray::MenuItem>()}));
  auto first = tray::Menu::build({a});
  // The two refused builds must not have claimed item a, or this one would fail.
  ASSERT_TRUE(first);
  // The first menu is still held here, so its item cannot go into another one.
  EXPECT_FALSE(tray::Menu::build({a}));
}

TEST(TrayMenu, IconWhosePixelsDoNotMatchItsSizeFailsTheBuild) {
  KELMO_REQUIRE_TOOLS("Xvfb", "dbus-daemon");
  ASSERT_TRUE(g_ready) << kSessionFailed;
  auto menu = tray::Menu::build({tray::MenuItem::create("x", "X", true)});
  ASSERT_TRUE(menu);
  tray::TrayOptions options;
  // Ten bytes where 32 × 32 × 4 = 4096 are needed.
  options.icon = tray::Icon{32, 32, std::vector<unsigned char>(10)};
  options.menu = *menu;
  auto built = tray::TrayIcon::build(std::move(options));
  EXPECT_FALSE(built);
}

// Changes are queued for the main loop even when made on it, so a caller on any thread never runs
// GTK itself.
TEST(TrayMenu, ChangesWaitForTheMainLoopWhereverTheyAreMade) {
  KELMO_REQUIRE_TOOLS("Xvfb", "dbus-daemon");
  ASSERT_TRUE(g_ready) << kSessionFailed;
  auto item = tray::MenuItem::create("update", "Check for updates", true);
  auto menu = tray::Menu::build({item});
  ASSERT_TRUE(menu);
  GList* children = gtk_container_get_children(GTK_CONTAINER((*menu)->native()));
  ASSERT_NE(children, nullptr);
  auto* widget = GTK_MENU_ITEM(children->data);
  // Frees the list alone; the widget belongs to the menu, which stays alive to the end of the
  // test.
  g_list_free(children);
  auto shown = [&] { return std::string(gtk_menu_item_get_label(widget)); };
  // Runs whatever building the menu queued, so that a later change of the label can come only from
  // the calls below.
  pump_until([] { return false; }, std::chrono::milliseconds(20));

  item->set_text("on the main thread");
  // No loop has run since the call, so the widget must still show the old text, even though the
  // call was made on the main thread.
  EXPECT_EQ(shown(), "Check for updates");
  std::thread([&] {
    item->set_text("Restart to update (1.2.3)");
    item->set_enabled(false);
  }).join();
  EXPECT_EQ(shown(), "Check for updates");
  EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(widget)));
  // Two texts are queued by now; the wait is for the later one, and the enabled flag is then
  // checked without further pumping.
  EXPECT_TRUE(pump_until([&] { return shown() == "Restart to update (1.2.3)"; }));
  EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(widget)));
}

// Without a status-notifier watcher the indicator falls back to an XEmbed icon, which trayer, a
// real XEmbed tray host, docks. (The library's fallback checks a middle click against an
// allocation it never reads, so whether such a click arrives there is down to chance; it is not
// tested here.)
TEST(TrayInXEmbedHost, IconDocksInTheHost) {
  KELMO_REQUIRE_TOOLS("Xvfb", "dbus-daemon", "trayer", "xdotool");
  ASSERT_TRUE(g_ready) << kSessionFailed;
  auto host = kelmo::testing::Child::spawn(
      {"trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width", "200", "--height", "32"});
  ASSERT_TRUE(host);
  auto menu = tray::Menu::build({tray::MenuItem::create("open", "Open Kelmo", true), tray::Separator{},
                                 tray::MenuItem::create("quit", "Quit Kelmo", true)});
  ASSERT_TRUE(menu);
  tray::TrayOptions options;
  options.icon = test_icon();
  options.tooltip = "Kelmo";
  options.menu = *menu;
  auto icon = tray::TrayIcon::build(std::move(options));
  ASSERT_TRUE(icon) << icon.error();

  // The fallback icon is a GtkPlug toplevel of this process; embedded once the host took it.
  GtkWidget* plug = nullptr;
  ASSERT_TRUE(pump_until(
      [&] {
        // The returned list has to be freed, but its windows are borrowed. Being embedded is not
        // enough: the plug must also be mapped, which means the host is really showing it.
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next) {
          if (GTK_IS_PLUG(l->data) && gtk_plug_get_embedded(GTK_PLUG(l->data)) &&
              gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
            plug = GTK_WIDGET(l->data);
          }
        }
        g_list_free(all);
        return plug != nullptr;
      },
      std::chrono::seconds(15)))
      << "the icon never docked";
}

}  // namespace
