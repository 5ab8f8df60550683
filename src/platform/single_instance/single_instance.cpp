#include "platform/single_instance/single_instance.hpp"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/glib/handle.hpp"
#include "platform/guard.hpp"

namespace kelmo::platform::single_instance {
namespace {

using glib::GErrorPtr;
using glib::GObjectPtr;
using glib::GVariantPtr;

// Bounds for each bus step: a bus that exists answers in milliseconds; an owner may be busy
// building its first window for a while.
constexpr int kConnectTimeoutMs = 2000;
constexpr int kBusCallTimeoutMs = 2000;
constexpr int kHandoverTimeoutMs = 10000;

constexpr const char* kMethod = "Handover";

using ConnectionPtr = GObjectPtr<GDBusConnection>;

// Caller and owner both derive the path from the name, so they agree without exchanging it:
// "org.demo.SingleInstance" gives "/org/demo/SingleInstance".
std::string object_path_for(const std::string& bus_name) {
  std::string path = "/" + bus_name;
  for (char& c : path) {
    if (c == '.') c = '/';
  }
  return path;
}

// The arguments travel as byte arrays because D-Bus strings must be valid UTF-8, which command
// lines and paths need not be. The signature here has to match the tuple acquire() builds and the
// children on_method reads.
std::string introspection_xml(const std::string& interface) {
  return "<node><interface name='" + interface + "'><method name='" + kMethod +
         "'><arg type='aay' name='args' direction='in'/><arg type='ay' name='cwd' direction='in'/>"
         "</method></interface></node>";
}

// The session bus address to use, or empty. An unset address never leads to an autolaunched bus.
std::string session_bus_address() {
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env && *env) return env;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return {};
  std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  glib::GCharPtr escaped(g_dbus_address_escape_value(socket.c_str()));
  return std::string("unix:path=") + escaped.get();
}

// Whichever comes first, the callback or the time-out, sets `done`, and the other side then leaves
// the result alone. `connection` is an owned raw reference until connect_bounded wraps it.
struct ConnectState {
  bool done = false;
  GDBusConnection* connection = nullptr;
  std::string error;
};

// Connects within kConnectTimeoutMs. The attempt runs on a private main context so that nothing
// of the application's default context is dispatched meanwhile.
ConnectionPtr connect_bounded(const std::string& address, std::string& error) {
  glib::GMainContextPtr ctx(g_main_context_new());
  g_main_context_push_thread_default(ctx.get());
  // Shared with the callback, which may still come after a time-out.
  auto* state = new std::shared_ptr<ConnectState>(std::make_shared<ConnectState>());
  std::shared_ptr<ConnectState> mine = *state;
  GObjectPtr<GCancellable> cancel(g_cancellable_new());
  g_dbus_connection_new_for_address(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel.get(),
      [](GObject*, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::shared_ptr<ConnectState>> holder(static_cast<std::shared_ptr<ConnectState>*>(data));
        GError* raw_error = nullptr;
        ConnectionPtr c(g_dbus_connection_new_for_address_finish(res, &raw_error));
        GErrorPtr err(raw_error);
        guarded("single instance", [&] {
          ConnectState& s = **holder;
          if (s.done) return;  // timed out meanwhile: c goes with this scope
          if (err) s.error = glib::error_text(err.get());
          s.connection = c.release();
          s.done = true;
        });
      },
      state);
  bool timed_out = false;
  glib::GSourcePtr timer(g_timeout_source_new(kConnectTimeoutMs));
  g_source_set_callback(
      timer.get(),
      [](gpointer data) {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out, nullptr);
  g_source_attach(timer.get(), ctx.get());
  while (!mine->done && !timed_out) g_main_context_iteration(ctx.get(), TRUE);
  g_source_destroy(timer.get());
  if (!mine->done) {
    mine->done = true;
    g_cancellable_cancel(cancel.get());
    error = "timed out connecting to the session bus";
  } else if (!mine->connection) {
    error = mine->error;
  }
  g_main_context_pop_thread_default(ctx.get());
  return ConnectionPtr(mine->connection);
}

// Returns a floating reference, which the builder or g_variant_new it is passed to takes over;
// callers must not unref it.
GVariant* byte_array(const std::string& bytes) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

// The length comes from the array, so embedded NUL bytes survive; an empty array gives an empty
// string.
std::string bytes_of(GVariant* v) {
  gsize n = 0;
  const void* data = g_variant_get_fixed_array(v, &n, 1);
  return data ? std::string(static_cast<const char*>(data), n) : std::string();
}

enum class NameReply { Owner, Exists, Failed };

NameReply request_name(GDBusConnection* conn, const std::string& name) {
  GError* err = nullptr;
  GVariantPtr reply(g_dbus_connection_call_sync(
      conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, &err));
  GErrorPtr error(err);
  if (!reply) return NameReply::Failed;
  guint32 code = 0;
  g_variant_get(reply.get(), "(u)", &code);
  if (code == 1 /* PRIMARY_OWNER */ || code == 4 /* ALREADY_OWNER */) return NameReply::Owner;
  if (code == 3 /* EXISTS */) return NameReply::Exists;
  return NameReply::Failed;
}

void release_name(GDBusConnection* conn, const std::string& name) {
  GVariantPtr reply(g_dbus_connection_call_sync(
      conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs,
      nullptr, nullptr));
}

}  // namespace

// Turns the identifier into a valid bus name: empty parts vanish, a leading digit gets an
// underscore and other characters become underscores. "7z..my-app" gives
// "_7z.my_app.SingleInstance"; an empty identifier gives "_.SingleInstance". Different identifiers
// can meet in one name: "my-app" and "my_app" do.
std::string bus_name_for(std::string_view identifier) {
  std::string out;
  std::size_t start = 0;
  while (start <= identifier.size()) {
    std::size_t end = identifier.find('.', start);
    if (end == std::string_view::npos) end = identifier.size();
    std::string_view part = identifier.substr(start, end - start);
    if (!part.empty()) {
      std::string clean;
      if (std::isdigit(static_cast<unsigned char>(part.front()))) clean += '_';
      for (char c : part) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        clean += ok ? c : '_';
      }
      if (!out.empty()) out += '.';
      out += clean;
    }
    start = end + 1;
  }
  if (out.empty()) out = "_";
  return out + ".SingleInstance";
}

Invocation current_invocation() {
  Invocation inv;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Each argument ends in a NUL, so empty ones are kept: "a\0\0b\0" splits into "a", "" and "b",
  // and the final NUL adds no extra entry.
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    inv.args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  std::string buf(4096, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means the buffer is too small, so it doubles from 4096 bytes; after a failure at 2
    // MiB, or on any other error, the directory is left empty.
    if (errno != ERANGE || buf.size() > (1u << 20)) {
      buf.clear();
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // Going through c_str() cuts the text at its first NUL, leaving out the buffer's padding.
  inv.cwd = buf.c_str();
  return inv;
}

struct SingleInstance::impl {
  ConnectionPtr connection;
  glib::GDBusNodeInfoPtr node;
  guint registration = 0;
  std::string name;
  bool owns = false;
  Callback callback;

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    guarded("single instance",
            [&] { static_cast<impl*>(data)->handle_method(method, params, invocation); });
  }

  void handle_method(const gchar* method, GVariant* params, GDBusMethodInvocation* invocation) {
    if (g_strcmp0(method, kMethod) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                 "unknown method");
      return;
    }
    // GDBus has checked the signature against the introspection data: (aayay).
    Invocation inv;
    GVariantPtr args(g_variant_get_child_value(params, 0));
    GVariantPtr cwd(g_variant_get_child_value(params, 1));
    const gsize n = g_variant_n_children(args.get());
    inv.args.reserve(n);
    for (gsize i = 0; i < n; ++i) {
      GVariantPtr arg(g_variant_get_child_value(args.get(), i));
      inv.args.push_back(bytes_of(arg.get()));
    }
    inv.cwd = bytes_of(cwd.get());
    // Answer first: the other process only waits to learn it may exit.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (callback) callback(std::move(inv));
  }

  // Zero marks "not registered", so repeated calls do nothing. It needs the connection, so it must
  // run before that is released.
  void unregister() {
    if (registration != 0 && connection) g_dbus_connection_unregister_object(connection.get(), registration);
    registration = 0;
  }
};

SingleInstance::SingleInstance() : m_impl(std::make_unique<impl>()) {}

SingleInstance::~SingleInstance() {
  m_impl->unregister();
  if (m_impl->owns && m_impl->connection) release_name(m_impl->connection.get(), m_impl->name);
}

bool SingleInstance::owns_name() const { return m_impl->owns; }

Outcome SingleInstance::acquire(std::string_view identifier, Callback callback, std::optional<Invocation> invocation) {
  impl& m = *m_impl;
  m.callback = std::move(callback);
  m.name = bus_name_for(identifier);

  const std::string address = session_bus_address();
  if (address.empty()) return Outcome::Primary;
  std::string error;
  m.connection = connect_bounded(address, error);
  if (!m.connection) {
    std::fprintf(stderr, "[kelmo] single instance: no session bus (%s); running on its own\n", error.c_str());
    return Outcome::Primary;
  }
  g_dbus_connection_set_exit_on_close(m.connection.get(), FALSE);

  // The object is in place before the name is ours, so no early hand-over is refused. Registered
  // from the default main context: method calls are dispatched on the main loop.
  const std::string path = object_path_for(m.name);
  m.node.reset(g_dbus_node_info_new_for_xml(introspection_xml(m.name).c_str(), nullptr));
  static const GDBusInterfaceVTable vtable = {impl::on_method, nullptr, nullptr, {}};
  if (m.node) {
    m.registration = g_dbus_connection_register_object(m.connection.get(), path.c_str(), m.node->interfaces[0], &vtable,
                                                       &m, nullptr, nullptr);
  }

  for (int attempt = 0; attempt < 2; ++attempt) {
    NameReply reply = request_name(m.connection.get(), m.name);
    if (reply == NameReply::Owner) {
      m.owns = true;
      return Outcome::Primary;
    }
    if (reply == NameReply::Failed) {
      error = "the bus did not answer the name request";
      break;
    }
    if (!invocation) invocation = current_invocation();
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("aay"));
    for (const std::string& a : invocation->args) g_variant_builder_add_value(&args, byte_array(a));
    GError* err = nullptr;
    GVariantPtr reply_value(g_dbus_connection_call_sync(
        m.connection.get(), m.name.c_str(), path.c_str(), m.name.c_str(), kMethod,
        g_variant_new("(@aay@ay)", g_variant_builder_end(&args), byte_array(invocation->cwd)),
        nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kHandoverTimeoutMs, nullptr, &err));
    GErrorPtr call_error(err);
    if (reply_value) {
      m.unregister();
      return Outcome::HandedOver;
    }
    error = glib::error_text(call_error.get(), "no answer");
    // The owner may have ended just now: ask for the name once more.
  }
  m.unregister();
  std::fprintf(stderr, "[kelmo] single instance: the running instance did not answer (%s); running on its own\n",
               error.c_str());
  return Outcome::Primary;
}

}  // namespace kelmo::platform::single_instance
