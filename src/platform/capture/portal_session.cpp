/*
 * Runs the screen-cast handshake over D-Bus on a GLib main loop in a thread of its own. Opening
 * reaches the session bus and reads the portal's properties; starting then chains CreateSession,
 * SelectSources, Start and OpenPipeWireRemote, each begun from the answer to the one before. The
 * owner's thread hands work to that loop by posting it, and the loop reports back through the
 * events: a PipeWire descriptor and node on success, or a failure, which can also come later when
 * the session is closed. Destruction cancels pending calls, closes the session and joins the
 * thread.
 */
#include "platform/capture/portal_session.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "platform/glib/handle.hpp"
#include "platform/guard.hpp"
#include "platform/capture/portal_options.hpp"

namespace kelmo::platform::capture::portal {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
// Bounds only the direct reply to a method call. The user's choice in the dialog arrives later as
// a Response signal, which has no time limit here.
constexpr int kCallTimeoutMs = 10000;
constexpr int kCloseTimeoutMs = 1000;

using glib::error_text;
template <class T>
using GPtr = glib::GObjectPtr<T>;
using VariantPtr = glib::GVariantPtr;
using ErrorPtr = glib::GErrorPtr;

// The cancellable is triggered only while closing, so the request callbacks do not report this
// error as a failure.
bool is_cancelled(const GError* error) {
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

// A null dictionary, a missing key and a value of another type all give 0, which reads as "not
// offered" in the masks and as too old in the version.
uint32_t lookup_u32(GVariant* dict, const char* key) {
  guint32 value = 0;
  return dict && g_variant_lookup(dict, key, "u", &value) ? value : 0;
}

// A token that no other call of this process uses, as the handle_token convention wants.
std::string new_token() {
  // The counter separates calls and the salt separates processes: one run yields kelmo_<salt>_0,
  // then kelmo_<salt>_1. It is atomic because several session threads may ask at once.
  static std::atomic<uint32_t> counter{0};
  static const uint32_t salt = std::random_device{}();
  return "kelmo_" + std::to_string(salt) + "_" + std::to_string(counter.fetch_add(1));
}

// One connection for the whole process: the portal keeps a restore token of persist mode "while
// the application runs" for the connection's unique name and drops it when that name goes, so
// each capture opening a connection of its own would never be restored. Kept until exit.
class SharedBus {
 public:
  // A new reference to the connection, or null when there is none (yet, or any more).
  GDBusConnection* get() {
    std::lock_guard lock(mutex_);
    // A connection the bus has dropped is let go here, so that the next opening makes a new one
    // instead of failing on the old.
    if (connection_ && g_dbus_connection_is_closed(connection_)) {
      g_object_unref(connection_);
      connection_ = nullptr;
    }
    // The reference is taken under the lock; otherwise another thread could release the last one
    // between the check and the use.
    return connection_ ? G_DBUS_CONNECTION(g_object_ref(connection_)) : nullptr;
  }
  // Keeps `fresh` (taking its reference) unless another opening got in first; gives a new
  // reference to the one kept.
  GDBusConnection* adopt(GDBusConnection* fresh) {
    std::lock_guard lock(mutex_);
    // Two sessions opening together can both get null from get() and both connect. The later one
    // gives up its connection and uses the kept one, so that both have the same unique name.
    if (connection_ && !g_dbus_connection_is_closed(connection_)) {
      g_object_unref(fresh);
    } else {
      if (connection_) g_object_unref(connection_);
      connection_ = fresh;
    }
    return G_DBUS_CONNECTION(g_object_ref(connection_));
  }

 private:
  std::mutex mutex_;
  GDBusConnection* connection_ = nullptr;
};

SharedBus& bus() {
  static SharedBus* shared = new SharedBus;  // never destroyed: capture threads may outlive main
  return *shared;
}

}  // namespace

// The state and steps of one session. Its own context means that the application need not run a
// GLib loop. The callbacks hold a plain pointer to this object, which is why the thread must be
// joined before it is freed.
struct Session::impl {
  // Set at construction, read-only afterwards.
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GCancellable* cancellable = g_cancellable_new();
  std::thread thread;

  // Session thread only.
  GPtr<GDBusConnection> connection;
  PortalInfo info;
  SelectOptions options;
  SessionEvents events;
  std::string session_path;
  std::string pending_request;  // path of the Request awaiting its Response
  // Zero stands for no subscription, here and in the next field.
  guint response_subscription = 0;
  guint closed_subscription = 0;
  // Handler for the one Request being awaited; empty when none is.
  std::function<void(uint32_t, GVariant*)> on_response;
  bool failed = false;   // the failure event was sent
  bool closing = false;  // the owner is going: no more events
  // Counts asynchronous calls whose callback has not run yet. A plain int is enough, as only the
  // session thread changes it.
  int calls_in_flight = 0;

  ~impl() {
    g_object_unref(cancellable);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // Queues fn on the session thread, even when called from it.
  void post(std::function<void()> fn) {
    GSource* source = g_idle_source_new();
    // The function is kept on the heap and freed by the destroy notify, which GLib also runs when
    // a source is dropped without being dispatched.
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          guarded("capture: portal", [&] { (*static_cast<std::function<void()>*>(data))(); });
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context);
    // The context took its own reference when the source was attached.
    g_source_unref(source);
  }

  void run() {
    // GDBus delivers results and signals to the context that is thread-default when a call or
    // subscription is made. Without this push they would go to the global one, and this loop would
    // never see them.
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  }

  void fail(const std::string& why) {
    // Only the first failure is reported. Once it is set, response() drops later answers and
    // open_remote() closes a descriptor that still arrives.
    if (failed || closing) return;
    failed = true;
    if (events.failed) events.failed(why);
  }

  // --- opening: connection and properties ---

  void connect(std::promise<bool>& opened) {
    // With a connection kept from an earlier session, only the properties are left to fetch.
    // Either way the promise is answered at the end of the chain.
    if (GDBusConnection* shared = bus().get()) {
      connection.reset(shared);
      read_properties(opened);
      return;
    }
    GError* raw = nullptr;
    // This blocks the session thread only; the opener waits on the future with its own time limit.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, &raw);
    ErrorPtr error(raw);
    if (!address) {
      opened.set_value(false);
      return;
    }
    struct Ctx {
      impl* self;
      std::promise<bool>* opened;
    };
    // Raised before the call and lowered first thing in the callback, outside guarded(), so the
    // count stays right even when the body throws. The destructor waits on it.
    ++calls_in_flight;
    // The message-bus flag makes GLib send Hello, which gives the connection the unique name that
    // request() builds its path from.
    g_dbus_connection_new_for_address(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Ctx> ctx(static_cast<Ctx*>(data));
          --ctx->self->calls_in_flight;
          guarded("capture: portal connect", [&] {
            GError* raw = nullptr;
            GDBusConnection* c = g_dbus_connection_new_for_address_finish(result, &raw);
            ErrorPtr error(raw);
            if (!c) {
              ctx->opened->set_value(false);
              return;
            }
            // adopt() may return another connection than `c`, so `c` must not be used after this.
            ctx->self->connection.reset(bus().adopt(c));
            ctx->self->read_properties(*ctx->opened);
          });
        },
        new Ctx{this, &opened});
    g_free(address);
  }

  void read_properties(std::promise<bool>& opened) {
    struct Ctx {
      impl* self;
      std::promise<bool>* opened;
    };
    ++calls_in_flight;
    // One GetAll fetches the three values together. GDBus checks the reply against the given type,
    // so a reply of another shape arrives as an error.
    g_dbus_connection_call(
        connection.get(), kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "GetAll",
        g_variant_new("(s)", kScreenCast), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Ctx> ctx(static_cast<Ctx*>(data));
          --ctx->self->calls_in_flight;
          guarded("capture: portal properties", [&] {
            GError* raw = nullptr;
            VariantPtr reply(
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
            ErrorPtr error(raw);
            if (!reply) {
              ctx->opened->set_value(false);
              return;
            }
            VariantPtr props(g_variant_get_child_value(reply.get(), 0));
            auto& info = ctx->self->info;
            // Filled in before the promise is set: the opener's thread reads these fields without
            // a lock once the future is ready.
            info.version = lookup_u32(props.get(), "version");
            info.source_types = lookup_u32(props.get(), "AvailableSourceTypes");
            info.cursor_modes = lookup_u32(props.get(), "AvailableCursorModes");
            // An interface without properties is not the one we want.
            ctx->opened->set_value(info.version > 0 && info.source_types != 0);
          });
        },
        new Ctx{this, &opened});
  }

  // --- requests: subscribe to the Response, then call ---

  void unsubscribe_response() {
    if (response_subscription && connection)
      g_dbus_connection_signal_unsubscribe(connection.get(), response_subscription);
    response_subscription = 0;
  }

  void subscribe_response(const std::string& path) {
    // One Request is awaited at a time. The new path replaces the old one in both the subscription
    // and pending_request, which close_all() uses to find an open dialog.
    unsubscribe_response();
    pending_request = path;
    response_subscription = g_dbus_connection_signal_subscribe(
        connection.get(), kPortalName, "org.freedesktop.portal.Request", "Response", path.c_str(),
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer data) {
          auto* self = static_cast<impl*>(data);
          guarded("capture: portal response", [&] { self->response(parameters); });
        },
        this, nullptr);
  }

  void response(GVariant* parameters) {
    // A signal of another shape is ignored and the wait goes on.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    guint32 code = 2;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &code, &results);
    // The format hands out a reference of its own, released when this method ends. Handlers only
    // borrow `results` and must copy what they keep.
    VariantPtr owned(results);
    // Everything about this request is cleared before the handler runs, because the handler
    // usually issues the next request, which fills the same fields. Clearing afterwards would wipe
    // the new ones.
    unsubscribe_response();
    pending_request.clear();
    auto handler = std::move(on_response);
    // A moved-from std::function has no specified value, so it is emptied explicitly.
    on_response = nullptr;
    if (closing || failed || !handler) return;
    if (code != 0) {
      fail(code == 1 ? "the screen-cast dialog was cancelled"
                     : "the portal ended the screen-cast request");
      return;
    }
    handler(code, results);
  }

  // Calls a ScreenCast method whose answer comes as a Request's Response. `options` gets the
  // handle_token added; `make_params` builds the call's parameters around it.
  void request(const char* method, std::function<GVariant*(GVariant* options)> make_params,
               GVariantBuilder* options, std::function<void(uint32_t, GVariant*)> handler) {
    const std::string token = new_token();
    g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    const char* unique = g_dbus_connection_get_unique_name(connection.get());
    // The Response may be sent before the call's own reply is handled, so listening starts first,
    // on the path predicted from the sender name and the token.
    subscribe_response(request_path(unique ? unique : "", token));
    on_response = std::move(handler);
    // This ends the caller's builder, which must be initialised again before any reuse. The
    // floating result is taken over by the parameters, and those by the call.
    GVariant* params = make_params(g_variant_builder_end(options));
    ++calls_in_flight;
    g_dbus_connection_call(
        connection.get(), kPortalName, kPortalPath, kScreenCast, method, params,
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* self = static_cast<impl*>(data);
          --self->calls_in_flight;
          guarded("capture: portal call", [&] {
            GError* raw = nullptr;
            VariantPtr reply(
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
            ErrorPtr error(raw);
            if (!reply) {
              if (!is_cancelled(error.get())) self->fail("portal: " + error_text(error.get()));
              return;
            }
            const gchar* handle = nullptr;
            // The string is borrowed from `reply` and valid only while that lives;
            // subscribe_response() copies it.
            g_variant_get(reply.get(), "(&o)", &handle);
            // Portals older than the handle_token convention answer on another path.
            if (self->response_subscription && handle && self->pending_request != handle)
              self->subscribe_response(handle);
          });
        },
        this);
  }

  // --- the steps ---

  void create_session() {
    // This local hides the member `options`, which select_sources() reads later.
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    const std::string session_token = new_token();
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string(session_token.c_str()));
    request(
        "CreateSession", [](GVariant* opts) { return g_variant_new("(@a{sv})", opts); }, &options,
        [this](uint32_t, GVariant* results) {
          const gchar* handle = nullptr;
          // The handle comes as a plain string, while GDBus accepts only well-formed object paths,
          // hence the check before it is used as one.
          if (!g_variant_lookup(results, "session_handle", "&s", &handle) || !handle ||
              !g_variant_is_object_path(handle)) {
            fail("the portal gave no screen-cast session");
            return;
          }
          session_path = handle;
          // Watched before the sources are selected, so that a session closed while the dialog is
          // open is noticed too.
          watch_session();
          select_sources();
        });
  }

  void watch_session() {
    closed_subscription = g_dbus_connection_signal_subscribe(
        connection.get(), kPortalName, "org.freedesktop.portal.Session", "Closed",
        session_path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           gpointer data) {
          auto* self = static_cast<impl*>(data);
          guarded("capture: portal session closed", [&] {
            self->session_path.clear();  // nothing left to close
            self->fail("the compositor ended the screen cast");
          });
        },
        this, nullptr);
  }

  GVariant* with_session(GVariant* opts) {
    return g_variant_new("(o@a{sv})", session_path.c_str(), opts);
  }

  void select_sources() {
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&opts, "{sv}", "types", g_variant_new_uint32(options.types));
    g_variant_builder_add(&opts, "{sv}", "multiple", g_variant_new_boolean(FALSE));
    // Keys newer than the portal's version are left out: version 3 gets cursor_mode, but neither
    // persist_mode nor restore_token.
    if (options.cursor_mode && info.version >= 2)
      g_variant_builder_add(&opts, "{sv}", "cursor_mode",
                            g_variant_new_uint32(*options.cursor_mode));
    if (info.version >= 4) {
      g_variant_builder_add(&opts, "{sv}", "persist_mode",
                            g_variant_new_uint32(kPersistWhileRunning));
      if (!options.restore_token.empty())
        g_variant_builder_add(&opts, "{sv}", "restore_token",
                              g_variant_new_string(options.restore_token.c_str()));
    }
    request(
        "SelectSources", [this](GVariant* o) { return with_session(o); }, &opts,
        [this](uint32_t, GVariant*) { start_cast(); });
  }

  void start_cast() {
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    // pending_request stays set for as long as the dialog is open, which lets close_all() take the
    // dialog down.
    request(
        "Start",
        [this](GVariant* o) { return g_variant_new("(os@a{sv})", session_path.c_str(), "", o); },
        &opts, [this](uint32_t, GVariant* results) { started(results); });
  }

  void started(GVariant* results) {
    StreamGrant grant;
    const gchar* token = nullptr;
    // Without a token the grant's field stays empty, and the receiver then stores nothing.
    if (g_variant_lookup(results, "restore_token", "&s", &token) && token)
      grant.restore_token = token;
    // Null when the key is missing or has another type, which is handled like an empty list.
    VariantPtr streams(g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})")));
    if (!streams || g_variant_n_children(streams.get()) == 0) {
      fail("the portal started no stream");
      return;
    }
    // SelectSources asked for a single source, so only the first stream is used.
    VariantPtr first(g_variant_get_child_value(streams.get(), 0));
    VariantPtr props;
    GVariant* raw_props = nullptr;
    // The node id is all that is needed, but the property dictionary comes with a reference that
    // must be released.
    g_variant_get(first.get(), "(u@a{sv})", &grant.node, &raw_props);
    props.reset(raw_props);
    open_remote(std::move(grant));
  }

  void open_remote(StreamGrant grant) {
    struct Ctx {
      impl* self;
      StreamGrant grant;
    };
    // The grant travels in the context until its descriptor is known; `started` is sent only once
    // it is complete.
    ++calls_in_flight;
    g_dbus_connection_call_with_unix_fd_list(
        connection.get(), kPortalName, kPortalPath, kScreenCast, "OpenPipeWireRemote",
        g_variant_new("(oa{sv})", session_path.c_str(), nullptr), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Ctx> ctx(static_cast<Ctx*>(data));
          --ctx->self->calls_in_flight;
          guarded("capture: portal remote", [&] {
            GError* raw = nullptr;
            GUnixFDList* raw_fds = nullptr;
            VariantPtr reply(g_dbus_connection_call_with_unix_fd_list_finish(
                G_DBUS_CONNECTION(source), &raw_fds, result, &raw));
            GPtr<GUnixFDList> fds(raw_fds);
            ErrorPtr error(raw);
            impl* self = ctx->self;
            if (!reply) {
              if (!is_cancelled(error.get())) self->fail("portal: " + error_text(error.get()));
              return;
            }
            gint32 index = -1;
            // A D-Bus handle is an index into the descriptor list sent along with the message, not
            // a descriptor.
            g_variant_get(reply.get(), "(h)", &index);
            GError* raw_fd_error = nullptr;
            // The list gives out a duplicate, so `fd` stays open after the list is freed and must
            // be closed or passed on.
            const int fd = fds ? g_unix_fd_list_get(fds.get(), index, &raw_fd_error) : -1;
            ErrorPtr fd_error(raw_fd_error);
            if (fd < 0) {
              self->fail("the portal gave no PipeWire remote");
              return;
            }
            // Nobody would receive the descriptor any more, so it is closed here. Otherwise the
            // receiver of `started` becomes its owner.
            if (self->closing || self->failed) {
              close(fd);
              return;
            }
            ctx->grant.fd = fd;
            if (self->events.started) self->events.started(std::move(ctx->grant));
          });
        },
        new Ctx{this, std::move(grant)});
  }

  // --- closing, on the session thread ---

  void close_all() {
    // Set before cancelling, so that the callbacks of cancelled calls send no event to an owner
    // that is going away.
    closing = true;
    g_cancellable_cancel(cancellable);
    // An opening that failed early has no connection, and so nothing to unsubscribe or close.
    if (!connection) return;
    unsubscribe_response();
    if (closed_subscription)
      g_dbus_connection_signal_unsubscribe(connection.get(), closed_subscription);
    closed_subscription = 0;
    // A dialog still open goes with its request; the session with Close. Each call is bounded.
    if (!pending_request.empty()) call_close(pending_request, "org.freedesktop.portal.Request");
    if (!session_path.empty()) call_close(session_path, "org.freedesktop.portal.Session");
  }

  void call_close(const std::string& path, const char* iface) {
    GError* raw = nullptr;
    // No cancellable is passed: the session's own has just been cancelled and would end this call
    // at once. The outcome is ignored, and the time limit keeps a silent portal from holding up
    // the destructor for long.
    VariantPtr reply(g_dbus_connection_call_sync(connection.get(), kPortalName, path.c_str(), iface,
                                                 "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                 kCloseTimeoutMs, nullptr, &raw));
    ErrorPtr error(raw);
  }
};

Session::Session(std::unique_ptr<impl> m) : m_impl(std::move(m)) {}

// Without an address or a runtime-directory bus GLib would try to autolaunch a bus, which can take
// long; there is then no portal to reach anyway.
static bool session_bus_configured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  // For example, /run/user/1000 gives /run/user/1000/bus, the usual socket of a user's bus.
  const std::string bus = std::string(runtime) + "/bus";
  return g_file_test(bus.c_str(), G_FILE_TEST_EXISTS);
}

std::unique_ptr<Session> Session::open(std::chrono::milliseconds timeout) {
  if (!session_bus_configured()) return nullptr;
  auto m = std::make_unique<impl>();
  // The thread works through this plain pointer, which stays valid when the unique_ptr is moved
  // into the Session below.
  impl* self = m.get();
  std::promise<bool> opened;
  std::future<bool> result = opened.get_future();
  // Queued before the thread exists; the loop picks it up when it starts running.
  self->post([self, &opened] { self->connect(opened); });
  self->thread = std::thread([self] { self->run(); });
  // On a timeout get() is not reached, since it would block until the promise is set.
  const bool ok = result.wait_for(timeout) == std::future_status::ready && result.get();
  // Wrapped on failure as well, because only ~Session stops and joins the thread. Destroying a
  // thread that is still joinable ends the program.
  std::unique_ptr<Session> session(new Session(std::move(m)));
  if (!ok) {
    // The thread may still hold `opened`: the destructor cancels and joins before it goes away.
    session.reset();
    return nullptr;
  }
  return session;
}

Session::~Session() {
  // Must not run on the session thread, for instance from inside an event, since a thread cannot
  // join itself.
  impl* self = m_impl.get();
  // Quitting is posted too: a quit that came before g_main_loop_run() had begun would be lost.
  self->post([self] {
    self->close_all();
    // Let cancelled calls report back before the context goes.
    const gint64 deadline = g_get_monotonic_time() + 200 * 1000;
    // The loop is busy running this very function, so the context is turned by hand. FALSE keeps a
    // turn from blocking past the 200 ms deadline.
    while (self->calls_in_flight > 0 && g_get_monotonic_time() < deadline)
      g_main_context_iteration(self->context, FALSE);
    // The connection is shared: it stays open, with our subscriptions gone.
    g_main_loop_quit(self->loop);
  });
  if (self->thread.joinable()) self->thread.join();
  // Gives up this session's reference only; SharedBus keeps its own.
  self->connection.reset();
}

// Needs no lock, as the fields do not change after open() has returned.
const PortalInfo& Session::info() const { return m_impl->info; }

// Returns at once, and the events then run on the session thread. Call it once per session: a
// second call would replace the events and begin another handshake over the same fields.
void Session::start(SelectOptions options, SessionEvents events) {
  impl* self = m_impl.get();
  self->post([self, options = std::move(options), events = std::move(events)]() mutable {
    self->options = std::move(options);
    self->events = std::move(events);
    self->create_session();
  });
}

}  // namespace kelmo::platform::capture::portal
