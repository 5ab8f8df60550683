/*
 * Answers local programs over TCP on the loopback address, one request per connection. Starting it
 * binds the first usable port of a range, then hands the listener to a detached accept thread and
 * launches a second detached thread for the emit loop. The accept thread gives an admitted
 * connection its own thread, which wraps the descriptor in a ByteStream for serve_rpc_request and
 * closes it afterwards. The threads share one ActivityStore through shared_ptr copies, and its
 * live_connections count limits how many connections are served at once.
 */
#include "rpc/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "kelmo/build_config.hpp"
#include "rpc/request.hpp"

namespace kelmo_lib::rpc {
namespace {

constexpr int kBacklog = 128;
constexpr timeval kSocketTimeout{3, 0};
// After an accept failed for lack of descriptors or memory the pending connection is still
// queued, and accepting again at once would only spin.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);

// Has to run right after the failed call, before another library call can overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// Borrows the descriptor without closing it, so the Socket that owns it must outlive the stream.
class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}

  kelmo::Expected<std::size_t, std::error_code> read(std::span<char> buffer) override {
    while (true) {
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      // Zero means the peer has finished sending. A positive count may be less than the buffer
      // holds, so the caller has to read on until it has what it needs.
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return kelmo::unexpected(last_error());
    }
  }

  kelmo::Expected<void, std::error_code> write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL: a peer that went away is an error here, not a SIGPIPE for the process.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return kelmo::unexpected(last_error());
      }
      // send may take only part of the bytes: if 600 of 1000 go out, the next round sends the
      // remaining 400.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

std::optional<Listener> bind_port(std::uint16_t port) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::nullopt;
  // As usual for servers: a port whose earlier connections linger in TIME_WAIT can be bound again;
  // a port someone listens on still cannot.
  const int on = 1;
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.fd(), kBacklog) != 0) {
    return std::nullopt;
  }
  socklen_t length = sizeof address;
  // Asks the system for the port really bound, because with port 0 the number is chosen during
  // bind and address still holds 0.
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::nullopt;
  }
  return Listener{std::move(socket), ntohs(address.sin_port)};
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // Leaving -1 behind keeps the source's destructor from closing the descriptor a second time.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<Listener> bind_rpc_listener(std::uint16_t first_port, std::uint16_t last_port) {
  // The counter is wider than a port on purpose: with last_port 65535 a 16-bit counter would wrap
  // to 0 and the loop would not end. A range whose first port is above its last tries nothing and
  // gives none.
  for (unsigned port = first_port; port <= last_port; ++port) {
    if (auto listener = bind_port(static_cast<std::uint16_t>(port))) return listener;
  }
  return std::nullopt;
}

void rich_presence_accept_loop(Listener listener, std::shared_ptr<ActivityStore> store,
                               std::string version, std::uint16_t port) {
  while (true) {
    Socket connection(::accept4(listener.socket.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(kAcceptBackoff);
      }
      continue;
    }
    // Only this thread raises the count, so the check and the raise need no lock.
    if (store->live_connections.load() >= kMaxLiveConnections) continue;  // closed unanswered
    // Raised before the thread exists; if the new thread did it, further connections could pass
    // the check above before the count caught up.
    store->live_connections.fetch_add(1);
    try {
      std::thread(rpc_connection_thread, std::move(connection), port, version, store).detach();
    } catch (const std::system_error&) {
      // No thread for it: the connection is closed with the thread's arguments.
      store->live_connections.fetch_sub(1);
    }
  }
}

void rpc_connection_thread(Socket socket, std::uint16_t port, std::string version,
                           std::shared_ptr<ActivityStore> store) {
  (void)handle_rpc_connection(std::move(socket), port, version, *store);
  // The handler took the socket over and closed it on return, so the count falls only after the
  // descriptor is released.
  store->live_connections.fetch_sub(1);
}

std::error_code handle_rpc_connection(Socket socket, std::uint16_t port, std::string_view version,
                                      ActivityStore& store) {
  const Socket connection = std::move(socket);  // closed on every way out of here
  // The limit holds for a single blocking recv or send, not for the request as a whole. When it
  // runs out the call fails and the stream returns that as its error.
  for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    if (::setsockopt(connection.fd(), SOL_SOCKET, option, &kSocketTimeout, sizeof kSocketTimeout) !=
        0) {
      return last_error();
    }
  }
  SocketStream stream(connection.fd());
  const auto written = serve_rpc_request(stream, port, version, store);
  return written ? std::error_code() : written.error();
}

std::optional<RpcListenerStarted> start_rpc_listener_with(kelmo::platform::app::AppHandle app,
                                                          RpcListenerOptions options) {
  auto store = std::make_shared<ActivityStore>(
      options.clock ? std::move(options.clock) : MonoClock(&std::chrono::steady_clock::now));
  // Binding comes before both threads, so a failure here can return with nothing to stop.
  auto listener = bind_rpc_listener(options.first_port, options.last_port);
  if (!listener) return std::nullopt;
  // Read now, because the listener is moved into the accept thread below.
  const std::uint16_t port = listener->port;
  std::string version =
      options.version.empty() ? std::string(build_config::kVersion) : std::move(options.version);
  std::thread(rich_presence_accept_loop, std::move(*listener), store, std::move(version), port)
      .detach();
  std::thread(rich_presence_emit_loop, std::move(app), store, std::move(options.emit)).detach();
  return RpcListenerStarted{port, std::move(store)};
}

std::optional<std::uint16_t> start_rpc_listener(kelmo::platform::app::AppHandle app) {
  auto started = start_rpc_listener_with(std::move(app), {});
  // Dropping the returned store pointer is harmless: both threads hold their own copies.
  if (!started) return std::nullopt;
  return started->port;
}

}  // namespace kelmo_lib::rpc
