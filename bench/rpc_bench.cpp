// Load for the rich-presence server, and the server itself, for bench/rpc_bench.sh.
//   rpc_bench serve                      starts our server on a free loopback port, prints it
//   rpc_bench free-port                  prints a loopback port that is free now
//   rpc_bench load PORT SECONDS CLIENTS get|post
// `load` runs CLIENTS threads that each open a connection, send one request, read the answer to
// the end and close, over and over, for SECONDS; then prints requests per second and latencies.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rpc/server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kelmo_lib::rpc::Socket;

// Stands in for the desktop app so that the server can run without a display: every window lookup
// finds nothing, and work handed to `dispatch` is dropped without being run.
class NoWindows final : public kelmo::platform::app::AppBackend {
 public:
  std::shared_ptr<kelmo::platform::app::WebviewWindow> webview_window(std::string_view) override {
    return nullptr;
  }
  void exit(int) override {}
  void dispatch(std::function<void()>) override {}
};

int serve() {
  kelmo_lib::rpc::RpcListenerOptions options;
  // With both bounds at 0 the system picks the port, which is then read back from the started
  // listener.
  options.first_port = 0;
  options.last_port = 0;
  auto started = kelmo_lib::rpc::start_rpc_listener_with(
      kelmo::platform::app::AppHandle(std::make_shared<NoWindows>()), options);
  if (!started) {
    std::fprintf(stderr, "no port\n");
    return 1;
  }
  std::printf("%u\n", started->port);
  // Output to a pipe is buffered in full and this function never returns after success, so without
  // the flush a script waiting for the port would not see it.
  std::fflush(stdout);
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The port is held only while this process runs; printing it does not reserve it.
int free_port() {
  auto listener = kelmo_lib::rpc::bind_rpc_listener(0, 0);
  if (!listener) return 1;
  std::printf("%u\n", listener->port);
  return 0;
}

// Each client thread writes to its own element and the totals are formed after the join, so no
// lock is needed.
struct ClientResult {
  std::vector<double> latencies_us;  // answered requests
  std::size_t refused = 0;           // closed without an answer
  std::size_t failed = 0;            // connect or send failed, or an answer other than 200
};

enum class Outcome { Answered, Refused, Failed };

// Sends one request on a fresh connection and reads until the server closes it, so the caller's
// timing spans connect to close.
Outcome one_request(const sockaddr_in& address, const std::string& request) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Outcome::Failed;
  }
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would by
  // default end the whole load run. A partial send counts as failed too.
  if (::send(socket.fd(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return Outcome::Failed;
  }
  std::string answer;
  char buffer[2048];
  while (true) {
    const ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    // 0 is an orderly close and a negative value an error such as a reset. Both end the reading,
    // and the bytes received so far decide the outcome: none at all means refused.
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  if (answer.empty()) return Outcome::Refused;
  return answer.starts_with("HTTP/1.1 200 ") ? Outcome::Answered : Outcome::Failed;
}

int load(int port, double seconds, int clients, const std::string& kind) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  std::string request;
  if (kind == "post") {
    const std::string body = R"({"app_id":"1234","pid":1,"activity":{"state":"In a match"}})";
    request =
        "POST /rpc/activity HTTP/1.1\r\nHost: " + host +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
  } else {
    request = "GET /rpc HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  // Sized once and not resized afterwards, since the threads hold references to its elements.
  std::vector<ClientResult> results(static_cast<std::size_t>(clients));
  const auto start = Clock::now();
  const auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (ClientResult& result : results) {
    threads.emplace_back([&, &result = result] {
      // The deadline is checked only between requests, so one already begun runs to its end. The
      // elapsed time is therefore taken after the join and can exceed `seconds`.
      while (Clock::now() < deadline) {
        const auto t0 = Clock::now();
        switch (one_request(address, request)) {
          case Outcome::Answered:
            result.latencies_us.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            break;
          case Outcome::Refused: ++result.refused; break;
          case Outcome::Failed: ++result.failed; break;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> all;
  std::size_t refused = 0, failed = 0;
  for (const ClientResult& r : results) {
    all.insert(all.end(), r.latencies_us.begin(), r.latencies_us.end());
    refused += r.refused;
    failed += r.failed;
  }
  std::sort(all.begin(), all.end());
  // Needs `all` sorted. The index is the truncated product of p and the count: for 10 latencies
  // p50 reads index 5 and p99 index 9 (from 9.9). The clamp keeps the index inside the list, and
  // no answers give 0.
  auto percentile = [&](double p) {
    if (all.empty()) return 0.0;
    return all[std::min(all.size() - 1,
                        static_cast<std::size_t>(p * static_cast<double>(all.size())))];
  };
  // The rate counts answered requests only; refused and failed ones appear just as totals.
  std::printf(
      "answered %zu  refused %zu  failed %zu  req/s %.0f  p50 %.0f us  p99 %.0f us  "
      "max %.0f us\n",
      all.size(), refused, failed, static_cast<double>(all.size()) / elapsed, percentile(0.50),
      percentile(0.99), all.empty() ? 0.0 : all.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return serve();
  if (mode == "free-port") return free_port();
  // Six arguments include the program's name. A `load` with any other count falls through to the
  // usage text and exit code 2.
  if (mode == "load" && argc == 6) {
    return load(std::atoi(argv[2]), std::atof(argv[3]), std::atoi(argv[4]), argv[5]);
  }
  std::fprintf(stderr, "usage: %s serve | free-port | load PORT SECONDS CLIENTS get|post\n",
               argv[0]);
  return 2;
}
