#pragma once
// The loopback rich-presence server: a listener on 127.0.0.1, an accept thread, and one short
// thread per connection that serves exactly one request.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/app/app_handle.hpp"
#include "rpc/activity_store.hpp"
#include "rpc/emit_loop.hpp"

namespace kelmo_lib::rpc {

inline constexpr std::uint16_t kFirstPort = 6473;
inline constexpr std::uint16_t kLastPort = 6482;
inline constexpr std::size_t kMaxLiveConnections = 16;
// What the setup step prints (then a line feed) when start_rpc_listener finds no port.
inline constexpr std::string_view kPortsTakenNotice =
    "[kelmo] rich presence: ports 6473–6482 are all taken";

// An open socket, closed when the object goes.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A listening TCP socket on 127.0.0.1.
struct Listener {
  Socket socket;
  std::uint16_t port = 0;  // the bound port
};

// Binds 127.0.0.1 on the first port of first..last (ascending) that binds; port 0 lets the
// system choose one (tests). None when every port of the range fails. Any thread.
std::optional<Listener> bind_rpc_listener(std::uint16_t first_port, std::uint16_t last_port);

// Accepts connections for ever: closes a new one at once, unanswered, while 16 are live, and
// otherwise serves it on a detached thread of its own.
[[noreturn]] void rich_presence_accept_loop(Listener listener, std::shared_ptr<ActivityStore> store,
                                            std::string version, std::uint16_t port);

// Body of a connection's thread: serves the connection, drops its error, lowers the store's
// live-connection count.
void rpc_connection_thread(Socket socket, std::uint16_t port, std::string version,
                           std::shared_ptr<ActivityStore> store);

// Sets 3-second read and write timeouts, reads one request, writes one answer, closes the socket.
// The error of setting a timeout (nothing is answered then) or of writing the answer.
std::error_code handle_rpc_connection(Socket socket, std::uint16_t port, std::string_view version,
                                      ActivityStore& store);

struct RpcListenerOptions {
  std::uint16_t first_port = kFirstPort;
  std::uint16_t last_port = kLastPort;
  std::string version;   // empty: the build's version
  MonoClock clock;       // empty: the steady clock
  EmitLoopOptions emit;  // the emit thread's sleep and process check
};

struct RpcListenerStarted {
  std::uint16_t port;
  std::shared_ptr<ActivityStore> store;
};

// Binds the first free port of the range and starts the accept thread and the emit thread
// (detached, for the life of the process); none when no port binds, and then no thread starts.
// Any thread.
std::optional<RpcListenerStarted> start_rpc_listener_with(kelmo::platform::app::AppHandle app,
                                                          RpcListenerOptions options);

// The setup step's entry: 127.0.0.1 on the first free port of 6473-6482, the build's version,
// the real clock and /proc. The bound port, or none (print kPortsTakenNotice then). Any thread.
std::optional<std::uint16_t> start_rpc_listener(kelmo::platform::app::AppHandle app);

}  // namespace kelmo_lib::rpc
