/*
 * Hosts GTK windows that each hold one WebKit view, and routes what WebKit reports (permission
 * requests, navigations, pop-ups, close and destroy) to the hooks in the window's options or to
 * the application backend. init_context has to run first, because build_window refuses to work
 * without the web context it creates. Live windows sit in a registry keyed by label, and handles
 * look them up there on the main loop instead of keeping pointers. Page commands arrive as
 * requests on a private scheme, are admitted, queued, read in chunks and handed on in arrival
 * order, and a Responder sends the answer back.
 */
#include "platform/webview/webview.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <map>

#include "platform/app/app.hpp"
#include "platform/glib/handle.hpp"
#include "platform/glib/post.hpp"
#include "platform/guard.hpp"
#include "platform/json/value.hpp"
#include "platform/window_state/window_state.hpp"

namespace kelmo::platform::webview {
namespace {

using glib::GObjectPtr;
namespace json = kelmo::platform::json;
namespace window_state = kelmo::platform::window_state;

// How much of a page command's body one read asks for.
constexpr std::size_t kReadChunk = 256u << 10;

// What the guard reports a failed callback under.
constexpr std::string_view kArea = "webview";

struct Context {
  // Filled by init_context; the scheme handlers, the body reader and build_window read it from
  // here afterwards.
  ContextSettings settings;
  // Null until init_context has run, which is how build_window recognises a missing
  // initialisation.
  WebKitWebContext* web = nullptr;  // lives for the process
};

Context& context() {
  static Context c;
  return c;
}

// A variable that is set but empty counts as unset. With XDG_CACHE_HOME="" and the home directory
// /home/u, the fallback ".cache" gives "/home/u/.cache".
std::string env_dir(const char* var, const char* fallback_below_home) {
  if (const char* v = g_getenv(var); v && *v) return v;
  return std::string(g_get_home_dir()) + "/" + fallback_below_home;
}

// ---- WebKit wrappers seen through the platform interfaces ----

class SettingsImpl final : public Settings {
 public:
  // Borrows the view's settings object without taking a reference, so it must not be used once the
  // view is gone.
  explicit SettingsImpl(WebKitSettings* s) : s_(s) {}
  void set_enable_media_stream(bool on) override { webkit_settings_set_enable_media_stream(s_, on); }
  void set_enable_webrtc(bool on) override { webkit_settings_set_enable_webrtc(s_, on); }
  void set_enable_mediasource(bool on) override { webkit_settings_set_enable_mediasource(s_, on); }
  void set_media_playback_requires_user_gesture(bool on) override {
    webkit_settings_set_media_playback_requires_user_gesture(s_, on);
  }

 private:
  WebKitSettings* s_;
};

class PermissionRequestImpl final : public PermissionRequest {
 public:
  // Takes no reference on the request: the wrapper lives on the stack of one signal callback, and
  // a handler must not keep its address for later.
  explicit PermissionRequestImpl(WebKitPermissionRequest* r) : r_(r) {}
  void allow() override { webkit_permission_request_allow(r_); }
  void deny() override { webkit_permission_request_deny(r_); }

 private:
  WebKitPermissionRequest* r_;
};

struct Window;

class WebviewImpl final : public Webview {
 public:
  // Keeps a bare back pointer to the Window that contains this facade, so the two share one
  // lifetime.
  explicit WebviewImpl(Window* w) : w_(w) {}
  std::string label() const override;
  std::string url() const override;
  Settings* settings() override;
  void connect_permission_request(std::function<bool(Webview&, PermissionRequest&)> handler) override;

 private:
  Window* w_;
  // Storage behind the pointer that settings() returns. The next settings() call rebuilds it in
  // place, and it dies with the window.
  std::optional<SettingsImpl> settings_;
};

// One window and its webview. Owned by the main thread; the public handle below posts to it.
struct Window {
  std::string label;
  WindowOptions options;
  std::shared_ptr<app::GtkBackend> backend;
  // This and the view below are null before build_window sets them and again once on_destroy has
  // run, so code that comes in by label tests them first.
  GtkWidget* gtk_window = nullptr;
  WebKitWebView* view = nullptr;
  // Stores the address of this very Window, so a Window must stay where it was allocated: a copy
  // or move would leave the facade pointing at the old object.
  WebviewImpl facade{this};
};

// Main-thread registry of live windows by label and by webview.
std::map<std::string, Window*>& windows_by_label() {
  static std::map<std::string, Window*> m;
  return m;
}
// Linear search by view. Returns null for a view whose window is not registered yet or has already
// been taken out by on_destroy.
Window* window_of(WebKitWebView* view) {
  for (auto& [label, w] : windows_by_label())
    if (w->view == view) return w;
  return nullptr;
}

std::string WebviewImpl::label() const { return w_->label; }
std::string WebviewImpl::url() const {
  // WebKit reports a null address while nothing has been loaded; callers get an empty string
  // instead.
  const char* uri = w_->view ? webkit_web_view_get_uri(w_->view) : nullptr;
  return uri ? uri : "";
}
Settings* WebviewImpl::settings() {
  WebKitSettings* s = w_->view ? webkit_web_view_get_settings(w_->view) : nullptr;
  if (!s) return nullptr;
  settings_.emplace(s);
  return &*settings_;
}

// Serves handlers added through connect_permission_request. build_window connects the framework's
// handler first and the signal stops at the first TRUE, so this one is reached when that handler
// returned FALSE.
gboolean on_permission_after(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  return guarded(
      kArea,
      [&]() -> gboolean {
        auto* handler = static_cast<std::function<bool(Webview&, PermissionRequest&)>*>(data);
        Window* w = window_of(view);
        if (!w) return FALSE;
        PermissionRequestImpl req(request);
        return (*handler)(w->facade, req) ? TRUE : FALSE;
      },
      FALSE);
}

void WebviewImpl::connect_permission_request(std::function<bool(Webview&, PermissionRequest&)> handler) {
  // The signal carries a plain pointer, so the handler moves to the heap. The closure's destroy
  // notify deletes it when the signal is disconnected, which ties its life to the view's
  // connection.
  auto* stored = new std::function<bool(Webview&, PermissionRequest&)>(std::move(handler));
  g_signal_connect_data(
      w_->view, "permission-request", G_CALLBACK(on_permission_after), stored,
      [](gpointer data, GClosure*) { delete static_cast<std::function<bool(Webview&, PermissionRequest&)>*>(data); },
      GConnectFlags(0));
}

// The framework's own handler: turns the request into kinds for the window's permission hook.
gboolean decide_permission(WebKitPermissionRequest* request, Window* w) {
  // Without a hook the request stays undecided and goes on to handlers connected later.
  if (!w->options.on_permission) return FALSE;
  auto ask = [&](PermissionKind kind) { return w->options.on_permission(w->facade, kind); };
  PermissionAnswer answer = PermissionAnswer::Default;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    bool audio = webkit_user_media_permission_is_for_audio_device(media);
    bool video = webkit_user_media_permission_is_for_video_device(media);
    // One request covers both devices and can be granted or refused only as a whole, so two
    // answers are folded into one. Microphone Deny skips the camera question altogether;
    // Microphone Allow with Camera Default gives Default.
    if (audio && video) {
      PermissionAnswer mic = ask(PermissionKind::Microphone);
      PermissionAnswer cam = mic == PermissionAnswer::Deny ? PermissionAnswer::Deny : ask(PermissionKind::Camera);
      // Refused as soon as one kind is denied; otherwise the camera's answer decides.
      answer = (mic == PermissionAnswer::Deny || cam == PermissionAnswer::Deny) ? PermissionAnswer::Deny : cam;
    } else if (audio) {
      answer = ask(PermissionKind::Microphone);
    } else if (video) {
      answer = ask(PermissionKind::Camera);
    } else {
      // A media request for neither an audio nor a video device is treated as screen capture.
      answer = ask(PermissionKind::DisplayCapture);
    }
  } else if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) {
    answer = ask(PermissionKind::Location);
  } else if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    answer = ask(PermissionKind::Notifications);
  } else if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) {
    answer = ask(PermissionKind::PointerLock);
  } else {
    answer = ask(PermissionKind::Other);
  }
  // Allow and Deny settle the request and return TRUE, which ends the signal. Default must leave
  // the request untouched and return FALSE, or later handlers would never get to decide.
  switch (answer) {
    case PermissionAnswer::Allow:
      webkit_permission_request_allow(request);
      return TRUE;
    case PermissionAnswer::Deny:
      webkit_permission_request_deny(request);
      return TRUE;
    case PermissionAnswer::Default:
      break;
  }
  return FALSE;
}

gboolean on_permission_framework(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  // A hook that failed decides nothing: the next handler, then WebKit's default (refusal), answers.
  return guarded(
      kArea, [&] { return decide_permission(request, static_cast<Window*>(data)); }, FALSE);
}

gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, Window* w) {
  // The cast below is valid for these two decision types alone. Response decisions return here,
  // and FALSE leaves them to WebKit.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string url = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    if (w->options.on_new_window) w->options.on_new_window(url);
    // Ignored whether or not a hook is set: the hook is merely told the address, and no second web
    // view comes of it.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // The hook returns false to block. Without a hook, or when it returns true, the function falls
  // through to FALSE and WebKit carries on with the navigation.
  if (w->options.on_navigation && !w->options.on_navigation(url)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  // Differs from both TRUE (1) and FALSE (0). With FALSE as the fallback, a hook that threw would
  // look like one that had no objection, and the navigation would go ahead.
  constexpr int kFailed = -1;
  const int handled = guarded(
      kArea, [&]() -> int { return decide_policy(decision, type, static_cast<Window*>(data)); },
      kFailed);
  if (handled != kFailed) return handled;
  // A hook that failed lets nothing through.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Script pop-ups (window.open) reach "create" without a new-window policy decision: hand the URL
// to the hook the same way, and never create a web view.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  guarded(kArea, [&] {
    auto* w = static_cast<Window*>(data);
    const char* uri =
        action ? webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)) : nullptr;
    // A missing action or address reaches the hook as an empty string.
    if (w->options.on_new_window) w->options.on_new_window(uri ? uri : "");
  });
  return nullptr;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // A handler that failed keeps the window: closing it cannot be undone.
  return guarded(
      kArea,
      [&] {
        // A true result from the backend means the close was prevented. Returning TRUE then stops
        // GTK's default handling of the event, which would destroy the window.
        return w->backend->window_event(w->label, app::WindowEventKind::CloseRequested) ? TRUE
                                                                                        : FALSE;
      },
      TRUE);
}

// The registry entry goes first, so when the backend hears of Destroyed, a posted call no longer
// finds the window and the label is free for a new one. The Window itself is still valid here; the
// destroy notify set in build_window deletes it after this handler.
void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  windows_by_label().erase(w->label);
  w->gtk_window = nullptr;
  w->view = nullptr;
  guarded(kArea, [&] { w->backend->window_event(w->label, app::WindowEventKind::Destroyed); });
}

// The public handle: every method posts to the main loop and checks the window still exists.
class WindowHandle final : public app::WebviewWindow {
 public:
  // Holds a label and no Window pointer, so a handle may outlive its window: its calls then find
  // nothing and do nothing.
  WindowHandle(std::shared_ptr<app::GtkBackend> backend, std::string label)
      : backend_(std::move(backend)), label_(std::move(label)) {}

  void eval(std::string script) override {
    post([script = std::move(script)](Window& w) {
      // Passes the length explicitly, so the script is not measured up to a null byte. There is no
      // completion callback, so neither the result nor a script error comes back to the caller.
      webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }
  void show() override {
    post([](Window& w) {
      gtk_widget_show_all(w.gtk_window);
      gtk_window_present(GTK_WINDOW(w.gtk_window));
    });
  }
  void hide() override {
    post([](Window& w) { gtk_widget_hide(w.gtk_window); });
  }
  void unminimize() override {
    post([](Window& w) { gtk_window_deiconify(GTK_WINDOW(w.gtk_window)); });
  }
  void set_focus() override {
    post([](Window& w) { gtk_window_present_with_time(GTK_WINDOW(w.gtk_window), GDK_CURRENT_TIME); });
  }

 private:
  // Copies the label into the task, so the handle may be dropped before the task runs. The Window
  // reference given to fn holds for that one call and must not be stored.
  void post(std::function<void(Window&)> fn) {
    backend_->dispatch([label = label_, fn = std::move(fn)] {
      // Looked up when the task runs and not when it is posted, because the window may have been
      // destroyed in between.
      auto it = windows_by_label().find(label);
      if (it != windows_by_label().end() && it->second->gtk_window) fn(*it->second);
    });
  }
  std::shared_ptr<app::GtkBackend> backend_;
  std::string label_;
};

// ---- schemes ----

const char* mime_for(const std::string& path) {
  // Compares the end of the path, case included: "/index.html" matches ".html", while
  // "/INDEX.HTML" falls through to the generic type. The length test comes first, since the
  // subtraction would wrap for a path shorter than the extension.
  auto ends = [&](const char* ext) {
    size_t n = std::strlen(ext);
    return path.size() >= n && path.compare(path.size() - n, n, ext) == 0;
  };
  if (ends(".html")) return "text/html";
  if (ends(".png")) return "image/png";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  return "application/octet-stream";
}

void finish_bytes(WebKitURISchemeRequest* request, int status, const char* reason, const char* mime,
                  std::string body, const std::string& allow_origin) {
  // g_bytes_new copies the body, and the stream and response hold their own references, so all the
  // local owners may be released when this function returns.
  glib::GBytesPtr bytes(g_bytes_new(body.data(), body.size()));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  webkit_uri_scheme_response_set_content_type(response.get(), mime);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // An empty origin leaves the header out, as for the application's own pages. Page command
  // answers pass either the caller's origin or "*".
  if (!allow_origin.empty()) soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Finishes the request with an error instead of a response; a null path is printed as an empty
// one.
void finish_not_found(WebKitURISchemeRequest* request, const char* path) {
  glib::GErrorPtr error(
      g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page: %s", path ? path : ""));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto& ctx = context();
  // An asset table that failed serves nothing, yet the request is finished.
  std::optional<std::vector<unsigned char>> bytes = guarded(
      kArea, [&] { return path && ctx.settings.asset ? ctx.settings.asset(path) : std::nullopt; },
      std::optional<std::vector<unsigned char>>());
  // Covers a null path, no asset table, an unknown asset and a table that threw. An asset that
  // exists but has no bytes is still served with status 200.
  if (!bytes) {
    finish_not_found(request, path);
    return;
  }
  finish_bytes(request, 200, "OK", mime_for(path), std::string(bytes->begin(), bytes->end()), "");
}

// Answers one page command exactly once, from whichever thread gets there first. Whoever holds it
// last triggers the destructor, so a command that is dropped or throws still ends with a reply to
// the page.
class Responder final : public IpcResponder {
 public:
  Responder(WebKitURISchemeRequest* request, std::string origin)
      : request_(glib::ref(request)), origin_(std::move(origin)) {}
  ~Responder() override {
    if (!answered_.exchange(true)) send(500, "\"the command ended without an answer\"");
    // The request is released on the main thread with the answer.
  }
  // The exchange lets one caller through: the first answer is sent, and later ones, as well as the
  // destructor, see true and do nothing. The text must already be JSON, because it becomes the
  // response body unchanged.
  void answer(bool ok, std::string json) override {
    if (!answered_.exchange(true)) send(ok ? 200 : 400, std::move(json));
  }

 private:
  // Called once; the request goes with the answer to the main loop, where WebKit wants it.
  void send(int status, std::string body) {
    // The shared pointer makes the task copyable while all its copies share one reference to the
    // request. Moving request_ out also means the responder no longer holds it, so this must run
    // at most once.
    auto request = std::make_shared<GObjectPtr<WebKitURISchemeRequest>>(std::move(request_));
    glib::post(nullptr, [request, status, body = std::move(body), origin = origin_]() mutable {
      finish_bytes(request->get(), status, status == 200 ? "OK" : "Error", "application/json",
                   std::move(body), origin.empty() ? "*" : origin);
    });
  }
  GObjectPtr<WebKitURISchemeRequest> request_;
  std::string origin_;
  std::atomic<bool> answered_{false};
};

// A JSON string holding `text`.
std::string json_text(const std::string& text) { return json::write_compact(nlohmann::json(text)); }

std::string too_large_text(std::size_t limit) {
  // Whole multiples are shown in MiB and anything else in bytes: 2097152 gives "2 MiB", 1500000
  // gives "1500000 bytes".
  constexpr std::size_t kMiB = 1u << 20;
  const std::string amount = limit % kMiB == 0 ? std::to_string(limit / kMiB) + " MiB"
                                                : std::to_string(limit) + " bytes";
  return "the arguments of a page command may not be longer than " + amount;
}

// An admitted call whose body is being read. Calls are handed on in the order they arrived, so
// a long body read without blocking does not let a later call overtake it.
struct PendingCall {
  IpcCall call;
  std::shared_ptr<Responder> responder;
  GObjectPtr<GInputStream> stream;  // null once read
  // Grows chunk by chunk up to max_body, and is emptied when reading fails so that no partial body
  // is handed on.
  std::string body;
  std::optional<std::string> failure;  // the JSON error text that answers it instead
  // Set by finish_reading on success and failure alike. An entry that never became done would hold
  // up all the calls queued behind it.
  bool done = false;
  // The target of the read in flight. It must not be resized or freed until on_body_read has run.
  std::vector<char> chunk = std::vector<char>(kReadChunk);
};

// Has no lock: entries are added and removed in callbacks of the main loop, and must stay there.
std::deque<std::shared_ptr<PendingCall>>& pending_calls() {
  static std::deque<std::shared_ptr<PendingCall>> q;
  return q;
}

// Hands on finished calls from the front and stops at the first unfinished one. If A is long and B
// short, B finishes first but waits; when A finishes, the same loop delivers A and then B.
void deliver_ready_calls() {
  auto& ctx = context();
  auto& queue = pending_calls();
  while (!queue.empty() && queue.front()->done) {
    // Taken off the queue before the handler runs, so a handler that leads back into this function
    // cannot have the same call delivered twice.
    std::shared_ptr<PendingCall> p = std::move(queue.front());
    queue.pop_front();
    if (p->failure) {
      // A failed read waits for its turn like any other call, then is answered here without
      // reaching on_ipc.
      p->responder->answer(false, std::move(*p->failure));
      continue;
    }
    // A handler that failed still answers: the responder's destructor does.
    guarded(kArea, [&] { ctx.settings.on_ipc(std::move(p->call), std::move(p->body), p->responder); });
  }
}

// Marks the call done and then runs the queue; in the other order this call would be seen as
// unfinished and left there. Delivery may drop the queue's reference and move the contents out, so
// the caller must hold its own shared pointer to p.
void finish_reading(PendingCall& p, std::optional<std::string> failure) {
  p.stream.reset();
  p.chunk = {};
  if (failure) p.body = {};
  p.failure = std::move(failure);
  p.done = true;
  deliver_ready_calls();
}

void read_more(std::shared_ptr<PendingCall> p);

// One chunk arrived. Idle priority: drawing and input go first while a long body comes in.
void on_body_read(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the heap-allocated shared pointer that read_more passed as callback data. It frees
  // that holder on return and keeps the call alive until then.
  std::unique_ptr<std::shared_ptr<PendingCall>> held(static_cast<std::shared_ptr<PendingCall>*>(data));
  PendingCall& p = **held;
  const bool handled = guarded(
      kArea,
      [&] {
        GError* raw = nullptr;
        const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &raw);
        glib::GErrorPtr error(raw);
        if (n < 0) {
          finish_reading(p, json_text(glib::error_text(error.get(), "the page command's arguments could not be read")));
        } else if (n == 0) {
          // Zero bytes mark the end of the stream, so the body is complete.
          finish_reading(p, std::nullopt);
        } else if (p.body.size() + static_cast<std::size_t>(n) > context().settings.max_body) {
          // What is left is never read: the engine drops it with the request.
          finish_reading(p, json_text(too_large_text(context().settings.max_body)));
        } else {
          p.body.append(p.chunk.data(), static_cast<std::size_t>(n));
          // Gives the next read its own shared pointer, because held is released when this
          // callback returns.
          read_more(*held);
        }
        return true;
      },
      false);
  // Reached when something threw, for instance an allocation while appending. The call must still
  // be finished or the queue would stall behind it; the done test avoids finishing it a second
  // time.
  if (!handled && !p.done) finish_reading(p, json_text("the page command's arguments could not be read"));
}

void read_more(std::shared_ptr<PendingCall> p) {
  // These are fetched before the call below moves p. The order in which arguments are evaluated is
  // not fixed, so reading them through p inside that call could meet an emptied pointer.
  GInputStream* stream = p->stream.get();
  void* buffer = p->chunk.data();
  const gsize size = p->chunk.size();
  g_input_stream_read_async(stream, buffer, size, G_PRIORITY_DEFAULT_IDLE, nullptr, on_body_read,
                            new std::shared_ptr<PendingCall>(std::move(p)));
}

// Returns a copy of the decoded value, or an empty string when the address, its query or the
// parameter is missing or cannot be parsed.
std::string query_param(const char* uri, const char* name) {
  if (!uri) return "";
  // The query must stay encoded until it is split at "&". "doc=a%26b" then yields "a&b"; decoded
  // first, it would break into two parameters.
  glib::GUriPtr parsed{g_uri_parse(uri, G_URI_FLAGS_ENCODED_QUERY, nullptr)};
  const char* query = parsed ? g_uri_get_query(parsed.get()) : nullptr;
  if (!query) return "";
  glib::GHashTablePtr params{g_uri_parse_params(query, -1, "&", G_URI_PARAMS_NONE, nullptr)};
  auto* value = params ? static_cast<const char*>(g_hash_table_lookup(params.get(), name)) : nullptr;
  return value ? value : "";
}

void handle_ipc_request(WebKitURISchemeRequest* request) {
  auto& ctx = context();
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  // Created before any check, so each early return, and an exception further down, still ends in
  // an answer.
  auto responder = std::make_shared<Responder>(request, origin ? origin : "");
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (!method || std::strcmp(method, "POST") != 0 || !ctx.settings.on_ipc) {
    responder->answer(false, "\"page commands are sent with POST\"");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  // Drops one leading slash, then decodes: "/open%20file" becomes "open file". If the escapes are
  // invalid, decoding returns null and the command keeps its undecoded text.
  std::string command = path && path[0] == '/' ? path + 1 : (path ? path : "");
  if (glib::GCharPtr decoded{g_uri_unescape_string(command.c_str(), nullptr)})
    command = decoded.get();
  IpcCall call;
  call.command = std::move(command);
  call.origin = origin ? origin : "";
  call.document_url = query_param(webkit_uri_scheme_request_get_uri(request), "doc");
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  // A request without a view, or from a view that is not registered, leaves the label as IpcCall
  // initialises it.
  if (Window* w = view ? window_of(view) : nullptr) call.webview_label = w->label;
  // Checked before anything of the body is read: a refused call costs no reading at all.
  if (ctx.settings.admit) {
    // A value means refusal and already holds the JSON error text; an empty result lets the call
    // proceed. A refused call never enters the queue, so its answer does not wait for earlier
    // calls.
    if (auto refusal = ctx.settings.admit(call)) {
      responder->answer(false, std::move(*refusal));
      return;
    }
  }
  auto pending = std::make_shared<PendingCall>();
  pending->call = std::move(call);
  pending->responder = std::move(responder);
  // WebKit hands over ownership of the stream, so it is adopted without another reference. It is
  // null when the request has no body.
  pending->stream = GObjectPtr<GInputStream>(webkit_uri_scheme_request_get_http_body(request));
  // Queued before reading starts, since the position in the queue is what records the order of
  // arrival.
  pending_calls().push_back(pending);
  if (pending->stream)
    read_more(std::move(pending));
  else
    finish_reading(*pending, std::nullopt);
}

void on_ipc_scheme(WebKitURISchemeRequest* request, gpointer) {
  // The responder answers the page even when its handler failed on the way: its destructor runs.
  guarded(kArea, [&] { handle_ipc_request(request); });
}

GObjectPtr<GdkPixbuf> icon_pixbuf() {
  auto& s = context().settings;
  // Without icon data the result is null, and build_window leaves the window's icon alone.
  if (!s.icon_rgba || s.icon_width <= 0) return nullptr;
  glib::GBytesPtr bytes(
      g_bytes_new(s.icon_rgba, static_cast<gsize>(s.icon_width) * s.icon_height * 4));
  return GObjectPtr<GdkPixbuf>(gdk_pixbuf_new_from_bytes(
      bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, s.icon_width, s.icon_height, s.icon_width * 4));
}

}  // namespace

// Must run before the first build_window. Settings are stored first because the paths below and
// the scheme handlers read them from the context, the parameter having been moved from.
void init_context(ContextSettings settings) {
  auto& ctx = context();
  ctx.settings = std::move(settings);
  std::string data = env_dir("XDG_DATA_HOME", ".local/share") + "/" + ctx.settings.identifier;
  std::string cache = env_dir("XDG_CACHE_HOME", ".cache") + "/" + ctx.settings.identifier;
  // Persistent storage: the user's sessions, cookies and local storage survive restarts.
  GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  // The context keeps its own reference to the data manager, so the local one may be released at
  // the end of this function.
  ctx.web = webkit_web_context_new_with_website_data_manager(manager.get());
  // WebKit keeps cookies in memory unless given a file, so the data directory alone would not
  // preserve a login.
  std::string cookies = data + "/cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(
      webkit_website_data_manager_get_cookie_manager(manager.get()), cookies.c_str(),
      WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

  // Both schemes are registered here, before a view can exist that would load from them.
  webkit_web_context_register_uri_scheme(ctx.web, kAppScheme, on_app_scheme, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(ctx.web, kIpcScheme, on_ipc_scheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx.web);
  // Marking the schemes as secure keeps WebKit from treating requests to them from an https page
  // as mixed content.
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, kIpcScheme);
  // Pages call this scheme from another origin, so it has to take part in CORS; finish_bytes
  // supplies the matching Access-Control-Allow-Origin header.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kIpcScheme);
}

// Builds, registers and loads a window on the main thread. The order matters: signals are
// connected and the label registered before plug-ins see the window, and loading starts last.
// Failures are reported before anything is allocated.
kelmo::Expected<std::shared_ptr<app::WebviewWindow>> build_window(const app::AppHandle& app, WindowOptions options) {
  auto& ctx = context();
  auto gtk_backend = std::dynamic_pointer_cast<app::GtkBackend>(app.backend());
  if (!ctx.web || !gtk_backend) return kelmo::unexpected("the web context is not initialised");
  // Labels are the registry's keys, so a second window under the same label would replace the
  // first entry and make that window unreachable.
  if (windows_by_label().count(options.label))
    return kelmo::unexpected("a window with label `" + options.label + "` already exists");

  auto* w = new Window();  // freed when its GtkWindow is destroyed
  // Copied before the options are moved on the next line; from there on, read w->options and not
  // the parameter.
  w->label = options.label;
  w->options = std::move(options);
  w->backend = gtk_backend;

  GObjectPtr<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
  // Runs in the top frame alone, before the page's own scripts; the scripts in the loop below go
  // into embedded frames as well.
  if (!w->options.init_script.empty()) {
    WebKitUserScript* script = webkit_user_script_new(w->options.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm.get(), script);
    // The content manager holds its own reference, so the one from creation is given up here.
    webkit_user_script_unref(script);
  }
  for (const auto& source : ctx.settings.all_frames_scripts) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm.get(), script);
    webkit_user_script_unref(script);
  }
  const std::string& csp = w->options.content_security_policy;
  // These properties can be set only while the view is being constructed, hence g_object_new. An
  // empty policy is passed as null, meaning no default policy.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx.web, "user-content-manager",
                                         ucm.get(), "default-content-security-policy",
                                         csp.empty() ? nullptr : csp.c_str(), nullptr));

  w->gtk_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->gtk_window);
  gtk_window_set_title(win, w->options.title.c_str());
  gtk_window_set_default_size(win, w->options.width, w->options.height);
  if (w->options.min_width > 0 || w->options.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = w->options.min_width;
    hints.min_height = w->options.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (w->options.centered) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  if (auto icon = icon_pixbuf()) gtk_window_set_icon(win, icon.get());
  // The container takes over the view's floating reference, so destroying the window takes the
  // view with it.
  gtk_container_add(GTK_CONTAINER(w->gtk_window), GTK_WIDGET(w->view));

  // Connected before any plug-in can reach the view, which gives the window's own hook the first
  // say over permissions.
  g_signal_connect(w->view, "permission-request", G_CALLBACK(on_permission_framework), w);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w);
  g_signal_connect(w->gtk_window, "delete-event", G_CALLBACK(on_delete_event), w);
  // The destroy notify deletes the Window when this connection is removed, after on_destroy has
  // finished using it.
  g_signal_connect_data(
      w->gtk_window, "destroy", G_CALLBACK(on_destroy), w, [](gpointer data, GClosure*) { delete static_cast<Window*>(data); },
      GConnectFlags(0));

  // Registered before add_window below, so that plug-ins called from there can already find the
  // window by its label.
  windows_by_label()[w->label] = w;
  auto handle = std::make_shared<WindowHandle>(w->backend, w->label);
  // Plug-ins (window state) see the window before it is first shown.
  gtk_backend->add_window(w->label, handle, w->gtk_window);
  // Centred unless a plug-in placed it: at the size it now has.
  GtkWindowPosition position = GTK_WIN_POS_NONE;
  // Read back from the window instead of from options.centered, because a plug-in may have changed
  // the position in add_window.
  g_object_get(win, "window-position", &position, nullptr);
  if (position == GTK_WIN_POS_CENTER) window_state::centre_on_primary(win);

  std::string url = w->options.url;
  // A text without "://" is taken as a path inside the application: "index.html" becomes
  // kAppScheme, "://", kAppHost and "/index.html". A full address is loaded as it is.
  if (url.find("://") == std::string::npos) url = std::string(kAppScheme) + "://" + kAppHost + "/" + url;
  webkit_web_view_load_uri(w->view, url.c_str());
  gtk_widget_show(GTK_WIDGET(w->view));
  // An invisible window still loads its page, and its view is already marked as shown, so a later
  // show() has just the window to bring up.
  if (w->options.visible) gtk_widget_show(w->gtk_window);
  return std::shared_ptr<app::WebviewWindow>(handle);
}

// Runs fn at once on the calling thread, which must be the main one, and returns false without
// calling it when the label has no live view. The Webview reference belongs to the window and must
// not be kept after fn returns.
bool with_webview(const std::string& label, const std::function<void(Webview&)>& fn) {
  auto it = windows_by_label().find(label);
  if (it == windows_by_label().end() || !it->second->view) return false;
  fn(it->second->facade);
  return true;
}

}  // namespace kelmo::platform::webview
