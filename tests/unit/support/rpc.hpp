#pragma once
// Helpers shared by the rich-presence tests: byte streams over buffers, a page window that records
// when it was reached, and the raw HTTP texts of requests and answers.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "platform/app/app_handle.hpp"
#include "rpc/activity_store.hpp"
#include "rpc/request.hpp"
#include "support/fake_app.hpp"

namespace kelmo::testing {

// Hands out scripted reads one by one (a read never returns more than was scripted for it, nor
// more than asked for; the rest of a chunk comes with the next read), then the end of the stream.
class ScriptedStream final : public kelmo_lib::rpc::ByteStream {
 public:
  using Step = std::variant<std::string, std::error_code>;
  explicit ScriptedStream(std::vector<Step> reads) : reads_(reads.begin(), reads.end()) {}
  explicit ScriptedStream(std::string all) { reads_.emplace_back(std::move(all)); }

  kelmo::Expected<std::size_t, std::error_code> read(std::span<char> buffer) override {
    requested.push_back(buffer.size());
    if (reads_.empty()) return std::size_t{0};
    if (auto* error = std::get_if<std::error_code>(&reads_.front())) {
      return kelmo::unexpected(*error);
    }
    std::string& chunk = std::get<std::string>(reads_.front());
    const std::size_t n = std::min(chunk.size(), buffer.size());
    chunk.copy(buffer.data(), n);
    chunk.erase(0, n);
    if (chunk.empty()) reads_.pop_front();
    return n;
  }

  kelmo::Expected<void, std::error_code> write_all(std::string_view bytes) override {
    if (write_error) return kelmo::unexpected(write_error);
    written.append(bytes);
    return {};
  }

  std::string written;
  std::vector<std::size_t> requested;  // the buffer size of every read
  std::error_code write_error;

 private:
  std::deque<Step> reads_;
};

inline std::string header_block(const std::map<std::string, std::string>& headers) {
  std::string out;
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  return out;
}

// A well-formed POST /rpc/activity for `port` with a JSON body.
inline std::string post_request(std::uint16_t port, std::string_view body) {
  std::string out =
      "POST /rpc/activity HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  out += body;
  return out;
}

// The full answer as it must appear on the wire.
inline std::string answer_text(int status, std::string_view reason, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + std::string(body);
}

inline std::string ok_answer_text() { return answer_text(200, "OK", R"({"ok":true})"); }

// Posts `body` to the store through the request handler, as a connection thread would.
inline std::string post_to(kelmo_lib::rpc::ActivityStore& store, std::string_view body,
                           std::uint16_t port = 6473) {
  ScriptedStream stream(post_request(port, body));
  (void)kelmo_lib::rpc::serve_rpc_request(stream, port, "0.4.0", store);
  return stream.written;
}

// The page window: records every evaluated script with the time of a clock the test controls.
class TimedWindow final : public kelmo::platform::app::WebviewWindow {
 public:
  struct Eval {
    std::chrono::nanoseconds at;
    std::string script;
  };
  explicit TimedWindow(std::function<std::chrono::nanoseconds()> clock = {})
      : clock_(std::move(clock)) {}

  void eval(std::string script) override {
    std::lock_guard lock(mutex_);
    evals_.push_back({clock_ ? clock_() : std::chrono::nanoseconds(0), std::move(script)});
  }
  void show() override {}
  void hide() override {}
  void unminimize() override {}
  void set_focus() override {}

  std::vector<Eval> evals() const {
    std::lock_guard lock(mutex_);
    return evals_;
  }

 private:
  std::function<std::chrono::nanoseconds()> clock_;
  mutable std::mutex mutex_;
  std::vector<Eval> evals_;
};

}  // namespace kelmo::testing
