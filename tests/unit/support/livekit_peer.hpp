#pragma once
// Starts the test LiveKit peer (tests/peers/livekit-sfu) as a child process and talks to its
// control interface. Shared by the LiveKit tests and benchmarks.

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace kelmo::testing {

class LivekitPeer {
 public:
  struct Options {
    int ping_interval_s = 1;
    int ping_timeout_s = 4;
    // PEM files: the peer then speaks wss:// and https://.
    std::string tls_cert;
    std::string tls_key;
  };

  // The node executable found on PATH, none when node is not installed.
  static std::optional<std::string> find_node();
  // Installs the peer's npm dependencies when missing (ensure-deps.sh). Error text on failure.
  static Expected<void> ensure_dependencies();
  // Starts the peer and waits for it to listen.
  static Expected<std::unique_ptr<LivekitPeer>> start(const Options& options);
  LivekitPeer() = default;  // not started; use start()
  ~LivekitPeer();
  LivekitPeer(const LivekitPeer&) = delete;
  LivekitPeer& operator=(const LivekitPeer&) = delete;

  // ws://127.0.0.1:PORT (or wss://).
  const std::string& url() const { return url_; }
  int port() const { return port_; }

  // An access token for identity in room; a wrong secret makes a token the peer refuses.
  std::string token(const std::string& identity, const std::string& room,
                    const std::string& secret = "") const;
  // What the peer knows of the newest participant of that identity; null when none.
  nlohmann::json participant(const std::string& identity, int window_ms = 3000) const;
  // Polls participant() until pred holds; the last state (null if never seen) on timeout.
  nlohmann::json wait_for(const std::string& identity,
                          const std::function<bool(const nlohmann::json&)>& pred,
                          std::chrono::milliseconds timeout, int window_ms = 3000) const;
  // The server removes the participant: "leave" (a leave request, then close) or "close".
  bool drop(const std::string& identity, const std::string& mode) const;
  // The server stops answering the participant's pings.
  bool silence(const std::string& identity) const;

 private:
  // GET or POST on the control port: status and body.
  std::pair<int, std::string> control(const std::string& method, const std::string& target) const;

  int pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int port_ = 0;
  int control_port_ = 0;
  std::string url_;
};

// A TCP port on 127.0.0.1 that nothing listens on (bound, then released).
int unused_local_port();

}  // namespace kelmo::testing
