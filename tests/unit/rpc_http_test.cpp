// The rich-presence HTTP interface over real loopback sockets: raw requests in, exact answer
// bytes out, and what each request leaves in the store.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rpc/server.hpp"
#include "support/rpc.hpp"

namespace kelmo_lib::rpc {
namespace {

using namespace std::chrono_literals;
using kelmo::testing::answer_text;
using kelmo::testing::ok_answer_text;

// Talks to the server as a plain TCP client: each test connects, sends raw bytes, reads until the
// server closes, and compares the whole answer. The fixture starts an accept loop on a port of its
// own and shares the store with it, so tests can check both the answer and the entry left behind;
// reads of that store take its mutex because the server works on other threads. Request texts
// carry port placeholders that with_port() must fill in before they are sent. The last tests bind
// ports themselves to see how the listener picks one.
Socket connect_to(std::uint16_t port) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // ADD_FAILURE records the error and goes on; an ASSERT macro can't be used here because it
    // needs a function that returns void.
    ADD_FAILURE() << "connect to " << port << ": " << std::strerror(errno);
  }
  // A test must never hang on a server that does not answer.
  const timeval timeout{10, 0};
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return socket;
}

void send_all(const Socket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL, sending to a connection the server has closed gives an error here;
    // without it, SIGPIPE would end the whole test program.
    const ssize_t n = ::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << std::strerror(errno);
    // send() may take only part of the bytes, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything the server sends until it closes (a reset counts as the end too).
std::string read_all(const Socket& socket) {
  std::string out;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    // Zero means the server closed; a negative value covers a reset and also the receive timeout.
    // A server that never answers therefore shows up as an empty or cut-off answer in the caller's
    // comparison.
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// One request on a connection of its own; `close_sending` ends the client's side after it.
std::string round_trip(std::uint16_t port, std::string_view request, bool close_sending = false) {
  Socket socket = connect_to(port);
  send_all(socket, request);
  // Shutting down only the write side tells the server that no more bytes will come, while the
  // answer can still be read. Without it, a request that stops short makes the server wait for its
  // read timeout.
  if (close_sending) ::shutdown(socket.fd(), SHUT_WR);
  return read_all(socket);
}

// The search goes on after the inserted text, so a replacement that contains `from` isn't replaced
// again. `from` must not be empty: an empty text is found at every position, and the loop would
// not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A server on a port the system picks, with a store the test can look into.
class RpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port, and the listener reports which one it got. Tests
    // can then run side by side without competing for a fixed number.
    auto listener = bind_rpc_listener(0, 0);
    ASSERT_TRUE(listener);
    port_ = listener->port;
    // The loop is never stopped, so its thread is detached. It owns the listener and its own
    // reference to the store, and so doesn't depend on the fixture, which is destroyed first. The
    // version given here is the one that `kGetBody` expects.
    std::thread(rich_presence_accept_loop, std::move(*listener), store_, "0.4.0", port_).detach();
  }

  // `{port}` in the text stands for the bound port, `{other}` for another one.
  std::string with_port(std::string text) const {
    text = replace_all(std::move(text), "{port}", std::to_string(port_));
    // The port above is used as the other one, except after 65535, the highest there is, where 1
    // takes its place.
    return replace_all(std::move(text), "{other}", std::to_string(port_ == 65535 ? 1 : port_ + 1));
  }

  std::string post(std::string_view body) {
    return round_trip(port_, kelmo::testing::post_request(port_, body));
  }

  // Returns a copy, so the caller can look at it after the mutex is released, even if a later post
  // replaces or removes the entry.
  std::optional<StoredActivity> entry(const std::string& app_id) {
    std::lock_guard lock(store_->mutex);
    auto it = store_->activities.find(app_id);
    if (it == store_->activities.end()) return std::nullopt;
    return it->second;
  }

  std::size_t entries() {
    std::lock_guard lock(store_->mutex);
    return store_->activities.size();
  }

  // Polls because the count lags behind the client: connect() can succeed before the server has
  // accepted the connection, and a client may read the end of an answer before the server has
  // given the slot back. Gives up after 10 seconds.
  bool wait_for_live(std::size_t count) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
      if (store_->live_connections.load() == count) return true;
    }
    return false;
  }

  std::shared_ptr<ActivityStore> store_ = std::make_shared<ActivityStore>();
  std::uint16_t port_ = 0;
};

const std::string kGetBody = R"({"name":"Kelmo","v":1,"version":"0.4.0"})";
const std::string kBadRequest = R"({"error":"Bad request."})";
const std::string kFromWebPage = R"({"error":"Web pages can't set rich presence."})";
// `<port>` is part of the message itself. It is not the `{port}` placeholder, so with_port()
// leaves it as it is.
const std::string kUseLoopback = R"({"error":"Use http://127.0.0.1:<port>."})";
const std::string kNotFound = R"({"error":"Not found."})";
const std::string kNotAllowed = R"({"error":"Method not allowed."})";
const std::string kSendJson = R"({"error":"Send JSON (Content-Type: application/json)."})";
const std::string kInvalidJson = R"({"error":"Invalid JSON."})";
const std::string kBadAppId = R"({"error":"app_id must be your Kelmo application's id."})";
const std::string kBadActivity = R"({"error":"activity must be an object, or null to clear it."})";

TEST_F(RpcServerTest, GetAnswerIsExactlyTheseBytes) {
  const std::string request = with_port("GET /rpc HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n");
  // The body is 40 bytes long, which is the declared length. This test spells out the header lines
  // and their order, where the others rely on answer_text().
  EXPECT_EQ(round_trip(port_, request),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: 40\r\n"
            "Cache-Control: no-store\r\n"
            "Connection: close\r\n"
            "\r\n"
            R"({"name":"Kelmo","v":1,"version":"0.4.0"})");
}

// One request and the answer it must get. `close_sending` is set where the request ends before its
// head or its declared body is complete; otherwise the server would wait for more bytes.
struct Row {
  const char* name;
  std::string request;  // {port}: the bound port, {other}: another port
  int status;
  const char* reason;
  std::string body;
  bool close_sending = false;  // the client ends its sending side after the request
};

// `extra_headers` has to end each of its lines with CR LF, since only the empty line that closes
// the head is added here.
std::string get(std::string_view target, std::string_view extra_headers = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n" +
         std::string(extra_headers) + "\r\n";
}

// No length or type is added, so the rows can leave them out or give wrong ones.
std::string post_raw(std::string_view headers, std::string_view body) {
  return "POST /rpc/activity HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n" + std::string(headers) +
         "\r\n" + std::string(body);
}

// The length is taken before with_port() runs, so `body` must not contain a placeholder: its
// replacement would change the size and make the header wrong.
std::string post_json(std::string_view body) {
  return post_raw(
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n",
      body);
}

// A JSON object of exactly `size` bytes that clears application 1.
std::string json_of_size(std::size_t size) {
  const std::string head = R"({"app_id":"1","pad":")";
  const std::string tail = "\"}";
  // `size` must be at least 23, the 21 bytes of the head plus the 2 of the tail, or the unsigned
  // subtraction wraps round. For 16384 the padding is 16361 characters.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// The rows also fix the order of the checks, because several requests break more than one rule. A
// body declared too large is refused before the Origin header is looked at, Origin before Host,
// and Host before the path. A GET on the activity path gives 405 though it has no content type.
// The type is checked before the JSON, and the application id before the activity, so
// `{"app_id":"x","activity":"s"}` is answered with the id's message.
std::vector<Row> answer_rows() {
  // The answer to a clear as well as to a stored activity. `{"app_id":1}` has no activity and so
  // clears application 1, which succeeds though nothing is stored under that id. It is 12 bytes
  // long, hence the many rows with that length.
  const std::string ok = R"({"ok":true})";
  // A Content-Length that isn't a number, or is too big for 64 bits, counts as zero: the body is
  // then empty, and the answer is about invalid JSON, not about the length. So
  // 18446744073709551615 still fits and gives 413, but one more gives 400. A chunked body has no
  // Content-Length and ends the same way. Ids may have up to 19 digits; 12345678901234567890 would
  // fit into 64 bits but has 20, so it is refused as a number and as a string. The type is
  // compared as a prefix only, which lets `application/jsonx` through.
  std::vector<Row> rows = {
      // Routing.
      {"get", get("/rpc"), 200, "OK", kGetBody},
      {"get_query_ignored", get("/rpc?x=1"), 200, "OK", kGetBody},
      {"get_without_version_word", "GET /rpc\r\nHost: 127.0.0.1:{port}\r\n\r\n", 200, "OK",
       kGetBody},
      {"two_spaces_empty_path", "GET  /rpc HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n", 404,
       "Not Found", kNotFound},
      {"head_rpc", "HEAD /rpc HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n", 405,
       "Method Not Allowed", kNotAllowed},
      {"lower_case_get", "get /rpc HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n", 405,
       "Method Not Allowed", kNotAllowed},
      {"get_activity", get("/rpc/activity"), 405, "Method Not Allowed", kNotAllowed},
      {"post_rpc",
       "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
       "Content-Length: 2\r\n\r\n{}",
       405, "Method Not Allowed", kNotAllowed},
      {"trailing_slash", get("/rpc/"), 404, "Not Found", kNotFound},
      {"upper_case_path", get("/RPC"), 404, "Not Found", kNotFound},
      {"other_path", get("/"), 404, "Not Found", kNotFound},
      {"activity_query_ignored",
       "POST /rpc/activity?from=game HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
       "Content-Type: application/json\r\nContent-Length: 12\r\n\r\n{\"app_id\":1}",
       200, "OK", ok},
      {"get_with_body", get("/rpc", "Content-Length: 5\r\n") + "hello", 200, "OK", kGetBody},
      // Origin.
      {"origin_null", get("/rpc", "Origin: null\r\n"), 403, "Forbidden", kFromWebPage},
      {"origin_empty", get("/rpc", "Origin:\r\n"), 403, "Forbidden", kFromWebPage},
      {"origin_before_host", "GET /nowhere HTTP/1.1\r\nOrigin: https://example.com\r\n\r\n", 403,
       "Forbidden", kFromWebPage},
      {"origin_on_post", post_raw("Origin: http://127.0.0.1\r\n", ""), 403, "Forbidden",
       kFromWebPage},
      // Host.
      {"host_upper_case", "GET /rpc HTTP/1.1\r\nHost: LOCALHOST:{port}\r\n\r\n", 200, "OK",
       kGetBody},
      {"host_localhost", "GET /rpc HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n", 200, "OK",
       kGetBody},
      {"host_without_port", "GET /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 403, "Forbidden",
       kUseLoopback},
      {"host_ipv6", "GET /rpc HTTP/1.1\r\nHost: [::1]:{port}\r\n\r\n", 403, "Forbidden",
       kUseLoopback},
      {"host_missing", "GET /rpc HTTP/1.1\r\n\r\n", 403, "Forbidden", kUseLoopback},
      {"host_other_port", "GET /rpc HTTP/1.1\r\nHost: 127.0.0.1:{other}\r\n\r\n", 403, "Forbidden",
       kUseLoopback},
      {"host_other_name", "GET /rpc HTTP/1.1\r\nHost: example.com:{port}\r\n\r\n", 403, "Forbidden",
       kUseLoopback},
      {"host_zero_padded_port", "GET /rpc HTTP/1.1\r\nHost: 127.0.0.1:0{port}\r\n\r\n", 403,
       "Forbidden", kUseLoopback},
      {"host_before_routing", "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 403, "Forbidden",
       kUseLoopback},
      {"empty_head", "\r\n\r\n", 403, "Forbidden", kUseLoopback},
      // Header lines: names trimmed and lower-cased, values trimmed, the last one wins.
      {"header_spacing", "GET /rpc HTTP/1.1\r\n \tHoSt \t:  127.0.0.1:{port} \t\r\n\r\n", 200, "OK",
       kGetBody},
      {"header_unicode_space",
       "GET /rpc HTTP/1.1\r\n\u3000Host\u00a0:\u2003127.0.0.1:{port}\u0085\r\n\r\n", 200, "OK",
       kGetBody},
      {"header_repeated_last_wins",
       "GET /rpc HTTP/1.1\r\nHost: evil.example\r\nHost: 127.0.0.1:{port}\r\n\r\n", 200, "OK",
       kGetBody},
      {"header_repeated_last_loses",
       "GET /rpc HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nhost: evil.example\r\n\r\n", 403,
       "Forbidden", kUseLoopback},
      {"line_without_colon_skipped", get("/rpc", "just words\r\n"), 200, "OK", kGetBody},
      {"value_keeps_inner_colon", "GET /rpc HTTP/1.1\r\nHost:127.0.0.1:{port}\r\n\r\n", 200, "OK",
       kGetBody},
      // Encoding and completeness of the head.
      {"head_valid_utf8", get("/rpc", "X-Name: J\u00e9r\u00f4me \U0001F3AE\r\n"), 200, "OK",
       kGetBody},
      {"head_invalid_byte", get("/rpc", "X-Name: \xff\r\n"), 400, "Bad Request", kBadRequest},
      {"head_overlong", get("/rpc", "X-Name: \xc0\xaf\r\n"), 400, "Bad Request", kBadRequest},
      {"head_surrogate", get("/rpc", "X-Name: \xed\xa0\x80\r\n"), 400, "Bad Request", kBadRequest},
      {"head_truncated_sequence", get("/rpc", "X-Name: \xe2\x82\r\n"), 400, "Bad Request",
       kBadRequest},
      {"ended_before_head", "GET /rpc HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n", 400, "Bad Request",
       kBadRequest, true},
      {"ended_at_once", "", 400, "Bad Request", kBadRequest, true},
      {"head_8192_unfinished", std::string(8192, 'a'), 400, "Bad Request", kBadRequest, true},
      {"head_8193_unfinished", std::string(8193, 'a'), 413, "Payload Too Large", kBadRequest, true},
      // Declared body length.
      {"length_16384", post_json(json_of_size(16384)), 200, "OK", ok},
      {"length_16385",
       post_raw("Content-Type: application/json\r\nContent-Length: 16385\r\n", json_of_size(16385)),
       413, "Payload Too Large", kBadRequest},
      {"length_too_large_before_origin", post_raw("Origin: null\r\nContent-Length: 99999\r\n", ""),
       413, "Payload Too Large", kBadRequest},
      {"length_max_u64",
       post_raw("Content-Type: application/json\r\nContent-Length: 18446744073709551615\r\n", ""),
       413, "Payload Too Large", kBadRequest},
      {"length_plus",
       post_raw("Content-Type: application/json\r\nContent-Length: +12\r\n", "{\"app_id\":1}"), 200,
       "OK", ok},
      {"length_cuts_body",
       post_raw("Content-Type: application/json\r\nContent-Length: 12\r\n",
                "{\"app_id\":1}GET /rpc HTTP/1.1\r\n\r\n"),
       200, "OK", ok},
      {"length_abc",
       post_raw("Content-Type: application/json\r\nContent-Length: abc\r\n", "{\"app_id\":1}"), 400,
       "Bad Request", kInvalidJson},
      {"length_minus_one",
       post_raw("Content-Type: application/json\r\nContent-Length: -1\r\n", "{\"app_id\":1}"), 400,
       "Bad Request", kInvalidJson},
      {"length_lone_plus",
       post_raw("Content-Type: application/json\r\nContent-Length: +\r\n", "{\"app_id\":1}"), 400,
       "Bad Request", kInvalidJson},
      {"length_empty",
       post_raw("Content-Type: application/json\r\nContent-Length:\r\n", "{\"app_id\":1}"), 400,
       "Bad Request", kInvalidJson},
      {"length_overflow_is_zero",
       post_raw("Content-Type: application/json\r\nContent-Length: 18446744073709551616\r\n",
                "{\"app_id\":1}"),
       400, "Bad Request", kInvalidJson},
      {"short_body_sender_closed",
       post_raw("Content-Type: application/json\r\nContent-Length: 100\r\n",
                "{\"app_id\":\"7\",\"activity\":{\"state\":\"x\"}}" + std::string(21, ' ')),
       200, "OK", ok, true},
      {"chunked_body_not_read",
       post_raw("Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n",
                "c\r\n{\"app_id\":1}\r\n0\r\n\r\n"),
       400, "Bad Request", kInvalidJson},
      // Content type.
      {"type_with_charset",
       post_raw("Content-Type: Application/JSON; charset=utf-8\r\nContent-Length: 12\r\n",
                "{\"app_id\":1}"),
       200, "OK", ok},
      {"type_longer",
       post_raw("Content-Type: application/jsonx\r\nContent-Length: 12\r\n", "{\"app_id\":1}"), 200,
       "OK", ok},
      {"type_text_plain",
       post_raw("Content-Type: text/plain\r\nContent-Length: 12\r\n", "{\"app_id\":1}"), 415,
       "Unsupported Media Type", kSendJson},
      {"type_missing", post_raw("Content-Length: 12\r\n", "{\"app_id\":1}"), 415,
       "Unsupported Media Type", kSendJson},
      {"type_before_json", post_raw("Content-Type: application/js\r\nContent-Length: 1\r\n", "{"),
       415, "Unsupported Media Type", kSendJson},
      // JSON.
      {"json_unfinished", post_json("{"), 400, "Bad Request", kInvalidJson},
      {"json_trailing_text", post_json("{\"app_id\":1} x"), 400, "Bad Request", kInvalidJson},
      {"json_two_values", post_json("{\"app_id\":1}{}"), 400, "Bad Request", kInvalidJson},
      {"json_empty", post_json(""), 400, "Bad Request", kInvalidJson},
      {"json_byte_order_mark", post_json("\xef\xbb\xbf{\"app_id\":1}"), 400, "Bad Request",
       kInvalidJson},
      {"json_invalid_utf8", post_json("{\"app_id\":1,\"x\":\"\xff\"}"), 400, "Bad Request",
       kInvalidJson},
      {"json_surrounding_space", post_json(" \r\n\t{\"app_id\":1} \n"), 200, "OK", ok},
      // Application id.
      {"app_id_number", post_json(R"({"app_id":1234})"), 200, "OK", ok},
      {"app_id_string", post_json(R"({"app_id":"1234"})"), 200, "OK", ok},
      {"app_id_leading_zero", post_json(R"({"app_id":"0123"})"), 200, "OK", ok},
      {"app_id_19_digits", post_json(R"({"app_id":"1234567890123456789"})"), 200, "OK", ok},
      {"app_id_20_digits", post_json(R"({"app_id":"12345678901234567890"})"), 400, "Bad Request",
       kBadAppId},
      {"app_id_20_digit_number", post_json(R"({"app_id":12345678901234567890})"), 400,
       "Bad Request", kBadAppId},
      {"app_id_fraction", post_json(R"({"app_id":12.5})"), 400, "Bad Request", kBadAppId},
      {"app_id_whole_float", post_json(R"({"app_id":12.0})"), 400, "Bad Request", kBadAppId},
      {"app_id_exponent", post_json(R"({"app_id":1e3})"), 400, "Bad Request", kBadAppId},
      {"app_id_negative", post_json(R"({"app_id":-5})"), 400, "Bad Request", kBadAppId},
      {"app_id_negative_zero", post_json(R"({"app_id":-0})"), 400, "Bad Request", kBadAppId},
      {"app_id_empty", post_json(R"({"app_id":""})"), 400, "Bad Request", kBadAppId},
      {"app_id_letters", post_json(R"({"app_id":"12a"})"), 400, "Bad Request", kBadAppId},
      {"app_id_space", post_json(R"({"app_id":" 12"})"), 400, "Bad Request", kBadAppId},
      {"app_id_other_digits", post_json("{\"app_id\":\"\u0661\u0662\"}"), 400, "Bad Request",
       kBadAppId},
      {"app_id_bool", post_json(R"({"app_id":true})"), 400, "Bad Request", kBadAppId},
      {"app_id_null", post_json(R"({"app_id":null})"), 400, "Bad Request", kBadAppId},
      {"app_id_missing", post_json(R"({"activity":{}})"), 400, "Bad Request", kBadAppId},
      {"body_array", post_json(R"(["1234",null,{}])"), 400, "Bad Request", kBadAppId},
      {"body_string", post_json(R"("1234")"), 400, "Bad Request", kBadAppId},
      {"body_null", post_json("null"), 400, "Bad Request", kBadAppId},
      {"app_id_before_activity", post_json(R"({"app_id":"x","activity":"s"})"), 400, "Bad Request",
       kBadAppId},
      // Activity.
      {"activity_object", post_json(R"({"app_id":"5","activity":{"state":"In menus"}})"), 200, "OK",
       ok},
      {"activity_empty_object", post_json(R"({"app_id":"5","activity":{}})"), 200, "OK", ok},
      {"activity_null", post_json(R"({"app_id":"5","activity":null})"), 200, "OK", ok},
      {"activity_string", post_json(R"({"app_id":"5","activity":"playing"})"), 400, "Bad Request",
       kBadActivity},
      {"activity_number", post_json(R"({"app_id":"5","activity":5})"), 400, "Bad Request",
       kBadActivity},
      {"activity_bool", post_json(R"({"app_id":"5","activity":false})"), 400, "Bad Request",
       kBadActivity},
      {"activity_array", post_json(R"({"app_id":"5","activity":[]})"), 400, "Bad Request",
       kBadActivity},
      {"pid_never_an_error", post_json(R"({"app_id":"5","pid":"x","activity":{}})"), 200, "OK", ok},
  };
  return rows;
}

// The rows share one server and one store, so what an earlier row stored is still there for the
// later ones. They touch few enough ids to stay clear of the limit of 32 applications.
TEST_F(RpcServerTest, AnswersEveryRowOfTheTable) {
  for (const Row& row : answer_rows()) {
    // Adds the row's name to a failure message, as the comparison below is the same line for the
    // whole table.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(round_trip(port_, with_port(row.request), row.close_sending),
              answer_text(row.status, row.reason, with_port(row.body)));
  }
}

// The end of the head may arrive in the read that takes the buffer past 8,192 bytes, so heads of
// up to 10,240 bytes are read; a buffer past 8,192 bytes without it is refused.
TEST_F(RpcServerTest, HeadLimit) {
  // A GET head of exactly `size` bytes, its CR LF CR LF included, sent in one piece.
  auto head = [&](std::size_t size) {
    const std::string start = with_port("GET /rpc HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Pad: ");
    // The 4 bytes taken off are the final CR LF CR LF, so the size covers the complete head.
    return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
  };
  ASSERT_EQ(head(10240).size(), 10240u);
  EXPECT_EQ(round_trip(port_, head(8192)), answer_text(200, "OK", kGetBody));
  // This head passes 8192 bytes only with its last four, and is accepted because its end arrives
  // in the read that crosses the limit.
  EXPECT_EQ(round_trip(port_, head(8196)), answer_text(200, "OK", kGetBody));
  EXPECT_EQ(round_trip(port_, head(10240)), answer_text(200, "OK", kGetBody));
  // One byte more than 8192 + 2048, so the buffer is already past the limit while the last LF is
  // still to come.
  EXPECT_EQ(round_trip(port_, head(10241)), answer_text(413, "Payload Too Large", kBadRequest));
}

TEST_F(RpcServerTest, AcceptedBodiesLeaveTheirActivityInTheStore) {
  EXPECT_EQ(post(R"({"app_id":"7","activity":{"state":"in a match","details":{"b":1,"a":2}}})"),
            ok_answer_text());
  auto seven = entry("7");
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->activity,
            nlohmann::json::parse(R"({"details":{"a":2,"b":1},"state":"in a match"})"));
  // Comparing parsed values ignores the order of keys, so the text is compared too: `b` was posted
  // before `a` inside `details`, and the stored object writes them sorted.
  EXPECT_EQ(seven->activity.dump(), R"({"details":{"a":2,"b":1},"state":"in a match"})");

  // The body stops at its declared length; what the client sent is taken as far as it came.
  const std::string short_body =
      with_port(
          "POST /rpc/activity HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
          "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n") +
      R"({"app_id":"8","activity":{"n":60}})" + std::string(26, ' ');
  // Guards the example itself: the JSON has 34 bytes and the padding 26, so 60 of the 100 declared
  // bytes are sent. The 4 is the length of the empty line's CR LF CR LF.
  ASSERT_EQ(short_body.size() - short_body.find("\r\n\r\n") - 4, 60u);
  // Closing the sending side ends the body at 60 bytes. The spaces after the object are valid JSON
  // whitespace, so the shorter body still parses.
  EXPECT_EQ(round_trip(port_, short_body, true), ok_answer_text());
  ASSERT_TRUE(entry("8"));
  EXPECT_EQ(entry("8")->activity.dump(), R"({"n":60})");
}

TEST_F(RpcServerTest, NumberAndStringIdsNameTheSameEntryButLeadingZerosDoNot) {
  EXPECT_EQ(post(R"({"app_id":1234,"activity":{"from":"number"}})"), ok_answer_text());
  EXPECT_EQ(post(R"({"app_id":"1234","activity":{"from":"string"}})"), ok_answer_text());
  // Both posts used the key `1234`, so the second replaced the first. Ids are compared as text,
  // not as numbers, which is why `01234` below becomes an entry of its own.
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(entry("1234")->activity.dump(), R"({"from":"string"})");
  EXPECT_EQ(post(R"({"app_id":"01234","activity":{}})"), ok_answer_text());
  EXPECT_EQ(entries(), 2u);
  EXPECT_TRUE(entry("01234"));
}

TEST_F(RpcServerTest, ProcessIds) {
  struct PidRow {
    const char* json;
    std::optional<std::uint32_t> stored;
  };
  // A process id is kept when it is a JSON integer from 1 to 4294967295. Anything else is dropped
  // without an error, and the activity is stored as if no id had been sent; it then expires by age
  // and not with a process.
  const PidRow rows[] = {
      {"1234", 1234u},
      {"1", 1u},
      {"4294967295", 4294967295u},
      {"0", std::nullopt},
      {"4294967296", std::nullopt},
      {"-1", std::nullopt},
      {"12.5", std::nullopt},
      {"1234.0", std::nullopt},
      {"\"1234\"", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
  };
  for (const PidRow& row : rows) {
    SCOPED_TRACE(row.json);
    // The rows post to the same application, so each one replaces the entry of the row before and
    // the check sees the new id.
    EXPECT_EQ(post(std::string(R"({"app_id":"9","activity":{},"pid":)") + row.json + "}"),
              ok_answer_text());
    ASSERT_TRUE(entry("9"));
    EXPECT_EQ(entry("9")->pid, row.stored);
  }
  EXPECT_EQ(post(R"({"app_id":"9","activity":{}})"), ok_answer_text());
  EXPECT_EQ(entry("9")->pid, std::nullopt);
}

TEST_F(RpcServerTest, ThirtyTwoApplicationsAtMost) {
  // Fills the store to its limit; the posts after this loop depend on exactly these 32 ids being
  // there.
  for (int id = 1; id <= 32; ++id) {
    ASSERT_EQ(post(R"({"app_id":)" + std::to_string(id) + R"(,"activity":{}})"), ok_answer_text());
  }
  const std::string too_many =
      answer_text(429, "Too Many Requests", R"({"error":"Too many applications."})");
  EXPECT_EQ(post(R"({"app_id":33,"activity":{}})"), too_many);
  EXPECT_FALSE(entry("33"));
  // Other refusals and a clear of a stranger change nothing either.
  EXPECT_EQ(post(R"({"app_id":33,"activity":"x"})"), answer_text(400, "Bad Request", kBadActivity));
  // A clear needs no room, so it succeeds with a full store even for an id that was never stored.
  EXPECT_EQ(post(R"({"app_id":33})"), ok_answer_text());
  EXPECT_EQ(entries(), 32u);
  // An existing id is still replaced.
  EXPECT_EQ(post(R"({"app_id":32,"activity":{"again":true}})"), ok_answer_text());
  EXPECT_EQ(entry("32")->activity.dump(), R"({"again":true})");
  // Clearing one lets a new id in.
  EXPECT_EQ(post(R"({"app_id":1,"activity":null})"), ok_answer_text());
  EXPECT_EQ(post(R"({"app_id":33,"activity":{}})"), ok_answer_text());
  EXPECT_EQ(entries(), 32u);
  EXPECT_FALSE(entry("1"));
  EXPECT_TRUE(entry("33"));
}

TEST_F(RpcServerTest, ClearingRemovesTheEntryAndRefusalsKeepIt) {
  ASSERT_EQ(post(R"({"app_id":"5","activity":{"a":1}})"), ok_answer_text());
  // A refused post must not touch what is stored. An array is no way to clear: only null or a
  // missing activity is.
  EXPECT_EQ(post(R"({"app_id":"5","activity":[1]})"),
            answer_text(400, "Bad Request", kBadActivity));
  // Sent as JSON, this body would clear application 5, as the later post of the same text does.
  // With the wrong content type it is refused before it can have that effect.
  EXPECT_EQ(
      round_trip(port_, with_port(post_raw("Content-Type: text/plain\r\nContent-Length: 14\r\n",
                                           R"({"app_id":"5"})"))),
      answer_text(415, "Unsupported Media Type", kSendJson));
  ASSERT_TRUE(entry("5"));
  EXPECT_EQ(entry("5")->activity.dump(), R"({"a":1})");
  EXPECT_EQ(post(R"({"app_id":"5"})"), ok_answer_text());
  EXPECT_FALSE(entry("5"));
  // Clearing twice gives the same answer, so a client needn't know whether its entry still exists.
  EXPECT_EQ(post(R"({"app_id":"5","activity":null})"), ok_answer_text());
}

// The clock is fixed, so the stamp can be compared exactly. The 120-second expiry and the choice
// of the newest activity both work from this time.
TEST(RpcStoreClockTest, EntriesAreStampedWithTheStoresClock) {
  const MonoTime at = MonoTime{} + 12345s;
  ActivityStore store([&] { return at; });
  EXPECT_EQ(kelmo::testing::post_to(store, R"({"app_id":"1","activity":{}})"), ok_answer_text());
  EXPECT_EQ(store.activities.at("1").updated, at);
}

// Sixteen connections are served at a time; the seventeenth is closed without a byte.
TEST_F(RpcServerTest, SeventeenthConnectionIsClosedUnanswered) {
  std::vector<Socket> held;
  // These connections send nothing yet, so each one keeps its slot while the server waits for a
  // head. That lasts only until the 3-second read timeout, so the steps up to the requests below
  // have to be quicker than that.
  for (std::size_t i = 0; i < kMaxLiveConnections; ++i) held.push_back(connect_to(port_));
  // Needed before the next connection is opened: until the server has counted all sixteen, another
  // one could still be given a slot.
  ASSERT_TRUE(wait_for_live(kMaxLiveConnections));

  Socket seventeenth = connect_to(port_);
  // The request is complete and valid, so the missing answer can only come from the limit.
  send_all(seventeenth, with_port(get("/rpc")));
  EXPECT_EQ(read_all(seventeenth), "");
  // The refused connection must not use up a slot or release one that belongs to another.
  EXPECT_EQ(store_->live_connections.load(), kMaxLiveConnections);

  // The sixteen were held, not dropped: each is still answered.
  for (const Socket& socket : held) send_all(socket, with_port(get("/rpc")));
  for (const Socket& socket : held) EXPECT_EQ(read_all(socket), answer_text(200, "OK", kGetBody));
  // The sixteen slots have to be free before the last request, or it could be refused like the
  // seventeenth connection.
  ASSERT_TRUE(wait_for_live(0));
  EXPECT_EQ(round_trip(port_, with_port(get("/rpc"))), answer_text(200, "OK", kGetBody));
}

// A client that stops halfway through its head is answered once a read has waited 3 seconds, and
// its slot is free again afterwards.
TEST_F(RpcServerTest, StalledClientIsAnsweredAfterTheReadTimeout) {
  Socket stalled = connect_to(port_);
  const auto start = std::chrono::steady_clock::now();
  // The table sends these same bytes and then closes its sending side. Here the connection stays
  // open, so only the timeout can end the wait, and the answer is the same 400.
  send_all(stalled, with_port("GET /rpc HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"));
  EXPECT_EQ(read_all(stalled), answer_text(400, "Bad Request", kBadRequest));
  // The bound is 100 ms below the timeout, so small timer differences don't fail the test. An
  // answer given without waiting would.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);
  ASSERT_TRUE(wait_for_live(0));
  EXPECT_EQ(round_trip(port_, with_port(get("/rpc"))), answer_text(200, "OK", kGetBody));
}

// --- choosing the port --------------------------------------------------------------------------

std::optional<Listener> hold(std::uint16_t port) { return bind_rpc_listener(port, port); }

// Linux lists one directory per thread of the process under /proc/self/task.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// Three consecutive ports that bind now, held by the returned listeners.
std::vector<Listener> three_free_ports() {
  // The step of 97 is larger than the three ports tried, so no port is tried twice. The range ends
  // far enough below 65535 for `base + 2` to fit into 16 bits.
  for (unsigned base = 20000; base < 60000; base += 97) {
    std::vector<Listener> held;
    for (unsigned port = base; port < base + 3; ++port) {
      if (auto listener = hold(static_cast<std::uint16_t>(port)))
        held.push_back(std::move(*listener));
    }
    // An incomplete set is destroyed before the next try. The ports were tried upwards, so the
    // first element holds the lowest, which the callers rely on.
    if (held.size() == 3) return held;
  }
  ADD_FAILURE() << "no three consecutive free ports";
  return {};
}

TEST(RpcListenerTest, TakenPortsAreSkippedInAscendingOrder) {
  std::vector<Listener> held = three_free_ports();
  ASSERT_EQ(held.size(), 3u);
  const std::uint16_t first = held[0].port;
  held.pop_back();  // frees the third

  auto backend = std::make_shared<kelmo::testing::FakeBackend>();
  backend->set_main(nullptr);
  RpcListenerOptions options;
  options.first_port = first;
  options.last_port = static_cast<std::uint16_t>(first + 2);
  // A sleep that returns false ends the emit loop before its first cycle, so the test leaves no
  // emit loop running in the background.
  options.emit.sleep = [](std::chrono::nanoseconds) { return false; };
  auto started = start_rpc_listener_with(kelmo::platform::app::AppHandle(backend), options);
  ASSERT_TRUE(started);
  // The first two ports are still held by `held`, so the search has to pass over both to reach the
  // one just freed.
  EXPECT_EQ(started->port, first + 2);

  const std::string host = "127.0.0.1:" + std::to_string(started->port);
  EXPECT_EQ(round_trip(started->port, "GET /rpc HTTP/1.1\r\nHost: " + host + "\r\n\r\n"),
            answer_text(200, "OK", kGetBody));
  // The port that the Host header must name is the bound one, not the first of the range.
  EXPECT_EQ(round_trip(started->port, "GET /rpc HTTP/1.1\r\nHost: 127.0.0.1:" +
                                          std::to_string(first) + "\r\n\r\n"),
            answer_text(403, "Forbidden", kUseLoopback));
}

TEST(RpcListenerTest, NoFreePortGivesNoneAndStartsNoThread) {
  // Kept alive until the end of the test: the listeners must still hold all three ports when the
  // range is tried.
  std::vector<Listener> held = three_free_ports();
  ASSERT_EQ(held.size(), 3u);
  RpcListenerOptions options;
  options.first_port = held[0].port;
  options.last_port = held[2].port;
  // Counted right before the call and compared afterwards, because accept loops started by earlier
  // tests may still be running in this process.
  const std::size_t threads = thread_count();
  EXPECT_FALSE(start_rpc_listener_with(kelmo::platform::app::AppHandle(), options));
  EXPECT_EQ(thread_count(), threads);
}

// The real range: every port of 6473-6481 that we can take is taken here (the others are taken by
// someone else already), so the listener must land on 6482 when that one is free, and find
// nothing when it is not.
TEST(RpcListenerTest, ProductionRangeEndsAt6482) {
  std::vector<Listener> held;
  for (std::uint16_t port = kFirstPort; port < kLastPort; ++port) {
    // A port that can't be bound is simply left out, as it is already taken and the range is just
    // as full without it.
    if (auto listener = hold(port)) held.push_back(std::move(*listener));
  }
  // The listener is a temporary that is gone at the end of this statement, so the check itself
  // doesn't keep 6482 taken for the call below.
  const bool last_free = hold(kLastPort).has_value();
  const auto port = start_rpc_listener(
      kelmo::platform::app::AppHandle(std::make_shared<kelmo::testing::FakeBackend>()));
  if (last_free) {
    EXPECT_EQ(port, kLastPort);
  } else {
    EXPECT_EQ(port, std::nullopt);
  }
}

TEST(RpcListenerTest, ProductionRangeAllTaken) {
  std::vector<Listener> held;
  // Unlike the test above, this loop includes the last port, so nothing in the range is left to
  // bind.
  for (std::uint16_t port = kFirstPort; port <= kLastPort; ++port) {
    if (auto listener = hold(port)) held.push_back(std::move(*listener));
  }
  EXPECT_EQ(start_rpc_listener(kelmo::platform::app::AppHandle()), std::nullopt);
  // The dash is written as its three UTF-8 bytes. The literal is split after it because a hex
  // escape takes in all hex digits that follow: joined to `6482`, the last escape would no longer
  // be a single byte.
  EXPECT_EQ(kPortsTakenNotice,
            "[kelmo] rich presence: ports 6473\xe2\x80\x93"
            "6482 are all taken");
}

}  // namespace
}  // namespace kelmo_lib::rpc
