/*
 * Opens a WebSocket through libsoup, hands its binary frames to on_response as parsed protobuf
 * messages and sends requests the other way. open starts an asynchronous connect; on success
 * attach takes over the connection and hooks its signals, while an HTTP refusal goes to
 * explain_refusal, which makes a second GET to word the error. The state sits in impl, and the
 * signal handlers hold its raw address, so detach must disconnect them before impl is freed. The
 * closing flag decides whether a "closed" signal ends in close's callback or in on_lost.
 */
#include "platform/livekit/signal_client.hpp"

#include <memory>
#include <vector>

#include "platform/glib/handle.hpp"
#include "platform/guard.hpp"

namespace kelmo::platform::livekit {

namespace {

// What the guard reports a failed callback under.
constexpr std::string_view kArea = "room";

using glib::error_text;
using glib::GErrorPtr;
using glib::GObjectPtr;

// LiveKit's join responses grow with the room; libsoup's default limit is 128 KiB.
constexpr guint64 kMaxIncomingMessage = 16 * 1024 * 1024;
// Shown to the user: keep a server's explanation short and on one line.
constexpr size_t kMaxExplanation = 300;

// Line breaks and tabs become one space unless a space or nothing precedes them, so
// "\r\nbad\r\n\ttoken\n" gives "bad token"; other control characters are dropped.
std::string one_line(const char* data, size_t size) {
  std::string out;
  for (size_t i = 0; i < size && out.size() < kMaxExplanation; ++i) {
    // The cast matters: as a signed char, a UTF-8 byte of 0x80 or above would be negative and fail
    // the c >= 0x20 test below.
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == '\r' || c == '\n' || c == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else if (c >= 0x20 && c != 0x7f) {
      out += static_cast<char>(c);
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

struct SignalClient::impl {
  Callbacks callbacks;
  GObjectPtr<SoupSession> session;
  GObjectPtr<SoupWebsocketConnection> ws;
  GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
  // Ids of the handlers on ws. They mean nothing on another connection, so detach clears them
  // together with it.
  std::vector<gulong> handlers;
  bool closing = false;
  // Text from the "error" signal, kept so that the "closed" handler can name the cause.
  std::string last_error;
  std::function<void()> on_closed;
  // Async operations hold a weak reference: they may finish after the client is gone.
  std::shared_ptr<impl*> self = std::make_shared<impl*>(this);

  void attach(SoupWebsocketConnection* connection);
  void detach();
  void explain_refusal(const std::string& validate_url, guint status, std::string reason,
                       std::function<void(Expected<void>)> done);
};

SignalClient::SignalClient(std::unique_ptr<impl> m) : m_impl(std::move(m)) {}

Expected<std::unique_ptr<SignalClient>> SignalClient::create(Callbacks callbacks,
                                                             const std::string& tls_ca_file) {
  auto m = std::make_unique<impl>();
  m->callbacks = std::move(callbacks);
  // These are C varargs, so each value must already have its property's type (hence 15u, in
  // seconds), and nullptr ends the list.
  m->session.reset(soup_session_new_with_options("timeout", 15u, "idle-timeout", 30u, "user-agent",
                                                 "kelmo-livekit", nullptr));
  if (!tls_ca_file.empty()) {
    GError* raw = nullptr;
    GTlsDatabase* db = g_tls_file_database_new(tls_ca_file.c_str(), &raw);
    GErrorPtr error(raw);
    if (!db) return unexpected("cannot read the CA certificates: " + error_text(error.get()));
    // The session takes its own reference, so the one made here is released. From then on server
    // certificates are checked against this file rather than the system's store.
    soup_session_set_tls_database(m->session.get(), db);
    g_object_unref(db);
  }
  return std::make_unique<SignalClient>(std::move(m));
}

SignalClient::~SignalClient() {
  // The cancel ends a connect or validate request that is still pending; detach then silences the
  // open connection before its handlers' impl goes away.
  g_cancellable_cancel(m_impl->cancellable.get());
  m_impl->detach();
}

bool SignalClient::is_open() const {
  return m_impl->ws &&
         soup_websocket_connection_get_state(m_impl->ws.get()) == SOUP_WEBSOCKET_STATE_OPEN;
}

void SignalClient::open(const SignalUrls& urls, std::function<void(Expected<void>)> done) {
  SoupMessage* message = soup_message_new("GET", urls.websocket.c_str());
  if (!message) {
    // On this path done runs before open returns, so a caller must be ready for that.
    done(unexpected("invalid server URL"));
    return;
  }
  // Everything the completion needs travels in this heap object, which the callback takes back
  // into a unique_ptr. The message is kept because the HTTP status is read from it after the
  // connect has failed.
  struct Op {
    std::weak_ptr<impl*> client;
    GObjectPtr<SoupMessage> message;
    std::string validate_url;
    std::function<void(Expected<void>)> done;
  };
  auto op = std::make_unique<Op>(
      Op{m_impl->self, GObjectPtr<SoupMessage>(message), urls.validate, std::move(done)});
  soup_session_websocket_connect_async(
      m_impl->session.get(), message, nullptr, nullptr, G_PRIORITY_DEFAULT,
      m_impl->cancellable.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Op> op(static_cast<Op*>(data));
        GError* raw = nullptr;
        SoupWebsocketConnection* connection =
            soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &raw);
        GErrorPtr error(raw);
        auto client = op->client.lock();
        if (!client) {
          guarded(kArea, [&] {
            if (connection) g_object_unref(connection);
            return;
          });
        }
        impl& self = **client;
        if (connection) {
          // The finish call handed over a reference and attach keeps it. It comes before done so
          // that done can already call send, and self is not used after done.
          self.attach(connection);
          op->done({});
          return;
        }
        if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
        const guint status = soup_message_get_status(op->message.get());
        // A status in this range means that an HTTP server answered without upgrading, for example
        // 401. A failure before any reply leaves the status at 0 and is reported with the network
        // error's text instead.
        if (status >= 300 && status < 600) {
          const char* phrase = soup_message_get_reason_phrase(op->message.get());
          self.explain_refusal(op->validate_url, status, phrase ? phrase : "", std::move(op->done));
          return;
        }
        op->done(unexpected("could not reach the server: " + error_text(error.get())));
      },
      op.release());
}

// Ends in an error whatever the second request brings: the status line alone, such as "the server
// refused the connection (HTTP 401 Unauthorized)", or that plus ": " and the reply's text.
void SignalClient::impl::explain_refusal(const std::string& validate_url, guint status,
                                         std::string reason,
                                         std::function<void(Expected<void>)> done) {
  std::string head = "the server refused the connection (HTTP " + std::to_string(status);
  if (!reason.empty()) head += " " + reason;
  head += ")";
  SoupMessage* message = soup_message_new("GET", validate_url.c_str());
  if (!message) {
    done(unexpected(head));
    return;
  }
  struct Op {
    std::weak_ptr<impl*> client;
    GObjectPtr<SoupMessage> message;
    std::string head;
    std::function<void(Expected<void>)> done;
  };
  auto op = std::make_unique<Op>(
      Op{self, GObjectPtr<SoupMessage>(message), std::move(head), std::move(done)});
  soup_session_send_and_read_async(
      session.get(), message, G_PRIORITY_DEFAULT, cancellable.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Op> op(static_cast<Op*>(data));
        GError* raw = nullptr;
        GBytes* body = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &raw);
        GErrorPtr error(raw);
        glib::GBytesPtr owned(body);
        // With the client gone, done is not run, since its receiver may be gone too.
        if (!op->client.lock()) return;
        std::string why;
        if (body) {
          guarded(kArea, [&] {
            gsize size = 0;
            const char* text = static_cast<const char*>(g_bytes_get_data(body, &size));
            // Only a reply other than 200 holds an explanation. A 200 means the check found
            // nothing wrong, so its body would mislead and the head stands alone. A failed request
            // has no body and ends the same way.
            if (soup_message_get_status(op->message.get()) != SOUP_STATUS_OK && text) {
              why = one_line(text, size);
            }
          });
        }
        op->done(unexpected(why.empty() ? op->head : op->head + ": " + why));
      },
      op.release());
}

void SignalClient::impl::attach(SoupWebsocketConnection* connection) {
  // Takes over the caller's reference. The handlers below get this as plain data, without a
  // reference that would keep impl alive.
  ws.reset(connection);
  soup_websocket_connection_set_max_incoming_payload_size(connection, kMaxIncomingMessage);
  handlers.push_back(g_signal_connect(
      connection, "message",
      G_CALLBACK(+[](SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
        guarded(kArea, [&] {
          impl& self = *static_cast<impl*>(data);
          if (type != SOUP_WEBSOCKET_DATA_BINARY) return;  // JSON signalling is not used
          gsize size = 0;
          const void* bytes = g_bytes_get_data(message, &size);
          ::livekit::SignalResponse response;
          // The cast to int cannot overflow, as the payload limit set above is 16 MiB. A frame
          // that does not parse is dropped and the connection stays up.
          if (!response.ParseFromArray(bytes, static_cast<int>(size))) return;
          if (self.callbacks.on_response) self.callbacks.on_response(response);
        });
      }),
      this));
  handlers.push_back(g_signal_connect(
      connection, "error", G_CALLBACK(+[](SoupWebsocketConnection*, GError* error, gpointer data) {
        guarded(kArea, [&] { static_cast<impl*>(data)->last_error = error_text(error); });
      }),
      this));
  handlers.push_back(g_signal_connect(
      connection, "closed", G_CALLBACK(+[](SoupWebsocketConnection* c, gpointer data) {
        guarded(kArea, [&] {
          impl& self = *static_cast<impl*>(data);
          if (self.closing) {
            // The exchange empties on_closed before the call, so the callback runs at most once
            // even if it calls back into the client.
            if (auto done = std::exchange(self.on_closed, nullptr)) done();
            return;
          }
          std::string reason = "the signalling connection closed";
          const gushort code = soup_websocket_connection_get_close_code(c);
          // A recorded error says more than a close code, so the code is used only without one, as
          // in "the signalling connection closed (code 1001)".
          if (!self.last_error.empty()) {
            reason += ": " + self.last_error;
          } else if (code != 0) {
            reason += " (code " + std::to_string(code) + ")";
          }
          if (self.callbacks.on_lost) self.callbacks.on_lost(reason);
        });
      }),
      this));
}

// Handlers go first: the close below could otherwise emit "closed" into an impl that is being
// destroyed. It does not wait for the handshake and runs neither on_closed nor on_lost.
void SignalClient::impl::detach() {
  if (!ws) return;
  for (gulong id : handlers) g_signal_handler_disconnect(ws.get(), id);
  handlers.clear();
  if (soup_websocket_connection_get_state(ws.get()) == SOUP_WEBSOCKET_STATE_OPEN) {
    soup_websocket_connection_close(ws.get(), SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
  }
  ws.reset();
}

// True means that the bytes were handed to libsoup for sending, not that the server received them.
bool SignalClient::send(const ::livekit::SignalRequest& request) {
  if (!is_open()) return false;
  const std::string bytes = request.SerializeAsString();
  soup_websocket_connection_send_binary(m_impl->ws.get(), bytes.data(), bytes.size());
  return true;
}

void SignalClient::close(std::function<void()> done) {
  // Set before anything else, so that a "closed" signal from here on counts as asked for and does
  // not reach on_lost.
  m_impl->closing = true;
  if (!is_open()) {
    if (done) done();
    return;
  }
  // Stored before the close starts, because the "closed" handler is what runs it.
  m_impl->on_closed = std::move(done);
  soup_websocket_connection_close(m_impl->ws.get(), SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
}

}  // namespace kelmo::platform::livekit
