/*
 * Runs a Node server as a child process and drives it over loopback HTTP. start() forks the child,
 * then reads JSON lines from its stdout until one announces the ports, which the other methods
 * need. From then on the child's output is discarded, and token(), participant(), drop() and
 * silence() each send one request through control() on a fresh connection. wait_for() polls
 * participant(). The destructor ends the child and reaps it.
 */
#include "support/livekit_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/tools.hpp"

#ifndef KELMO_LIVEKIT_PEER_DIR
#error "KELMO_LIVEKIT_PEER_DIR must name tests/peers/livekit-sfu"
#endif

namespace kelmo::testing {

namespace {

// Works on bytes, so a space becomes %20 and a two-byte UTF-8 character becomes two escapes. The
// loop variable is unsigned because isalnum needs a non-negative value and c >> 4 must stay within
// 0 to 15 as an index into hex.
std::string percent_encode(const std::string& value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Reads one line from fd within the deadline; none on timeout or end of file.
std::optional<std::string> read_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  while (true) {
    // Worked out again for every byte, so the deadline covers the whole line and a slow writer
    // cannot extend it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
    // give up.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    // One byte at a time, so nothing after the newline is taken from the pipe.
    const ssize_t n = read(fd, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

std::optional<std::string> LivekitPeer::find_node() {
  if (auto node = kelmo::testing::find_on_path("node")) return node->string();
  return std::nullopt;
}

Expected<void> LivekitPeer::ensure_dependencies() {
  // The script's stdout goes to stderr, keeping it out of the test program's own output. The
  // quotes hold a directory with spaces together.
  const std::string command = std::string("sh '") + KELMO_LIVEKIT_PEER_DIR + "/ensure-deps.sh' >&2";
  if (std::system(command.c_str()) != 0) {
    return unexpected("installing the LiveKit peer's npm dependencies failed (npm ci)");
  }
  return {};
}

Expected<std::unique_ptr<LivekitPeer>> LivekitPeer::start(const Options& options) {
  auto node = find_node();
  if (!node) return unexpected("node is not installed");
  std::vector<std::string> args = {*node,
                                   std::string(KELMO_LIVEKIT_PEER_DIR) + "/server.mjs",
                                   "--port",
                                   "0",
                                   "--ping-interval",
                                   std::to_string(options.ping_interval_s),
                                   "--ping-timeout",
                                   std::to_string(options.ping_timeout_s)};
  if (!options.tls_cert.empty()) {
    args.insert(args.end(), {"--tls-cert", options.tls_cert, "--tls-key", options.tls_key});
  }
  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec keeps these descriptors out of other programs the tests launch. The copies dup2
  // makes on 0 and 1 lack the flag, so the child keeps just those.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
    return unexpected("pipe failed");
  }
  // Built before the fork, since allocating in the child of a threaded process can deadlock. The
  // pointers lead into args, which must not change until execv.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return unexpected("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    execv(argv[0], argv.data());
    // Reached if execv fails. _exit skips the exit handlers and stdio buffers inherited from the
    // parent.
    _exit(127);
  }
  // If the parent kept its copy of out_pipe[1], reading the child's output would never reach end
  // of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  // From here the object owns the child, so a failed start also ends it through the destructor.
  auto peer = std::make_unique<LivekitPeer>();
  peer->pid_ = pid;
  peer->stdin_fd_ = in_pipe[1];
  peer->stdout_fd_ = out_pipe[0];

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (auto line = read_line(peer->stdout_fd_, deadline)) {
    // With exceptions off, a line that is not JSON gives a discarded value, which is_object()
    // rejects, and the loop reads on.
    auto event = nlohmann::json::parse(*line, nullptr, false);
    if (event.is_object() && event.value("event", "") == "listening") {
      peer->port_ = event.value("port", 0);
      peer->control_port_ = event.value("controlPort", 0);
      peer->url_ = event.value("url", "");
      // Later lines are not read; a reader thread keeps the pipe from filling up.
      const int fd = peer->stdout_fd_;
      // The thread captures the descriptor by value and not the peer, which may be destroyed while
      // it still runs.
      std::thread([fd] {
        char buffer[4096];
        while (read(fd, buffer, sizeof buffer) > 0) {
        }
      }).detach();
      return peer;
    }
  }
  return unexpected("the LiveKit peer did not start listening");
}

LivekitPeer::~LivekitPeer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Up to 50 waits of 100 ms give the child about 5 seconds to exit after SIGTERM.
    for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Zero means still running. If the loop already reaped the child, this returns -1 and SIGKILL
    // is not sent to a process id that may be reused.
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  if (stdin_fd_ >= 0) close(stdin_fd_);
  // stdout_fd_ belongs to the reader thread, which ends at end of file.
}

// Status 0 with an empty body stands for a failed connection or an answer without a complete
// header.
std::pair<int, std::string> LivekitPeer::control(const std::string& method,
                                                 const std::string& target) const {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {0, ""};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(control_port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return {0, ""};
  }
  const std::string request = method + " " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Content-Length: 0\r\n\r\n";
  (void)!write(fd, request.data(), request.size());
  std::string response;
  char buffer[8192];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) response.append(buffer, static_cast<size_t>(n));
  close(fd);
  const size_t space = response.find(' ');
  const size_t body = response.find("\r\n\r\n");
  if (space == std::string::npos || body == std::string::npos) return {0, ""};
  // For "HTTP/1.1 200 OK" the first space is at index 8, so atoi starts at 9 and stops after 200.
  // The body starts past the four bytes of the blank line.
  return {std::atoi(response.c_str() + space + 1), response.substr(body + 4)};
}

std::string LivekitPeer::token(const std::string& identity, const std::string& room,
                               const std::string& secret) const {
  std::string target =
      "/_test/token?identity=" + percent_encode(identity) + "&room=" + percent_encode(room);
  // An empty secret leaves the parameter out of the request altogether.
  if (!secret.empty()) target += "&secret=" + percent_encode(secret);
  return control("GET", target).second;
}

nlohmann::json LivekitPeer::participant(const std::string& identity, int window_ms) const {
  auto [status, body] = control("GET", "/_test/participant?identity=" + percent_encode(identity) +
                                           "&window=" + std::to_string(window_ms));
  if (status != 200) return nullptr;
  // A body that does not parse gives a discarded value rather than null, so callers should test
  // is_object().
  return nlohmann::json::parse(body, nullptr, false);
}

nlohmann::json LivekitPeer::wait_for(const std::string& identity,
                                     const std::function<bool(const nlohmann::json&)>& pred,
                                     std::chrono::milliseconds timeout, int window_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  nlohmann::json last = nullptr;
  while (true) {
    last = participant(identity, window_ms);
    // The predicate sees objects only, so it need not handle null. The deadline is checked after
    // the query, so even a zero timeout asks once.
    if (last.is_object() && pred(last)) return last;
    if (std::chrono::steady_clock::now() >= deadline) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool LivekitPeer::drop(const std::string& identity, const std::string& mode) const {
  // The mode goes into the URL unencoded, unlike the identity.
  return control("POST", "/_test/drop?identity=" + percent_encode(identity) + "&mode=" + mode)
             .first == 200;
}

bool LivekitPeer::silence(const std::string& identity) const {
  return control("POST", "/_test/silence?identity=" + percent_encode(identity)).first == 200;
}

int unused_local_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero, so the system picks a free port, and getsockname writes it back into
  // addr.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace kelmo::testing
