// The request handler over scripted byte streams: exactly where each read ends, read and write
// errors, and the answer's wire form.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "rpc/request.hpp"
#include "support/rpc.hpp"

namespace kelmo_lib::rpc {
namespace {

using kelmo::testing::answer_text;
using kelmo::testing::ScriptedStream;

constexpr std::uint16_t kPort = 6473;
// Ends after the Host line, 41 bytes in, without the blank line that closes a head. Tests append
// "\r\n" for a complete request or leave it off to keep the handler reading.
const std::string kGetHead = "GET /rpc HTTP/1.1\r\nHost: 127.0.0.1:6473\r\n";
const std::string kGetBody = R"({"name":"Kelmo","v":1,"version":"0.4.0"})";
const std::string kBadRequest = R"({"error":"Bad request."})";

std::string serve(ScriptedStream& stream, ActivityStore& store) {
  // Success here means the answer was written, not that the request was accepted: refusals with
  // 400 or 413 pass this check too. A failing write needs a direct call, as in
  // WriteErrorIsReturned.
  EXPECT_TRUE(serve_rpc_request(stream, kPort, "0.4.0", store));
  return stream.written;
}

// kGetHead padded with a header line to `size` bytes, without the final CR LF.
std::string padded_head(std::size_t size) {
  const std::string pad = "X-Pad: ";
  // size must be at least 48, the 41 bytes of kGetHead plus the 7 of pad. Below that the unsigned
  // subtraction wraps to a huge count. For 10,236 it appends 10,188 letters.
  return kGetHead + pad + std::string(size - kGetHead.size() - pad.size(), 'p');
}

TEST(RpcRequestTest, HeadEndFoundWhereverTheReadsSplitIt) {
  const std::string request = kGetHead + "\r\n";
  // The request is 43 bytes long, so the splits run from 1 to 42 and neither read is empty. The
  // last three splits cut through the closing CR LF CR LF itself.
  for (std::size_t split = 1; split < request.size(); ++split) {
    SCOPED_TRACE(split);
    ActivityStore store;
    ScriptedStream stream({request.substr(0, split), request.substr(split)});
    EXPECT_EQ(serve(stream, store), answer_text(200, "OK", kGetBody));
  }
}

struct HeadLimitRow {
  const char* name;
  std::vector<std::size_t> reads;  // bytes handed out by each read; the head ends with the last
  int status;
};

// The head is searched before every read; only a buffer of more than 8,192 bytes without its end
// is refused, so the read that crosses 8,192 may still bring the end.
TEST(RpcRequestTest, HeadLimitDependsOnTheBufferAtEachSearch) {
  // In end_after_8193_in_buffer the buffer holds 8,000 + 193 = 8,193 bytes and lacks just the last
  // LF, so it is refused although one more byte would complete it. In exactly_8192_then_end the
  // buffer holds 8,192, which is not over the limit, so the next read happens and brings the end.
  const HeadLimitRow rows[] = {
      {"full_reads_10240", {2048, 2048, 2048, 2048, 2048}, 200},
      {"crossing_read_brings_end", {8192, 1000}, 200},
      {"end_after_8193_in_buffer", {8000, 193, 1}, 413},
      {"exactly_8192_then_end", {8000, 192, 4}, 200},
      {"small_reads", std::vector<std::size_t>(20, 100), 200},
  };
  for (const HeadLimitRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::size_t total = 0;
    for (std::size_t n : row.reads) total += n;
    // The four end bytes count towards total, so they fall at the very end of the last read. With
    // {8000, 193, 1} only the final LF is left for the third read.
    const std::string request = padded_head(total - 4) + "\r\n\r\n";
    std::vector<ScriptedStream::Step> reads;
    std::size_t at = 0;
    for (std::size_t n : row.reads) {
      reads.emplace_back(request.substr(at, n));
      at += n;
    }
    ActivityStore store;
    ScriptedStream stream(reads);
    const std::string answer = serve(stream, store);
    EXPECT_EQ(answer, row.status == 200 ? answer_text(200, "OK", kGetBody)
                                        : answer_text(413, "Payload Too Large", kBadRequest));
    // Whatever the stream hands out, the handler must not ask for more than kReadSize bytes in one
    // read.
    for (std::size_t requested : stream.requested) EXPECT_LE(requested, kReadSize);
  }
}

TEST(RpcRequestTest, ReadErrorsAnswer400AndEndOfStreamInTheBodyDoesNot) {
  const std::error_code timeout = std::make_error_code(std::errc::resource_unavailable_try_again);
  const std::string post_head =
      "POST /rpc/activity HTTP/1.1\r\nHost: 127.0.0.1:6473\r\nContent-Type: application/json\r\n"
      "Content-Length: 40\r\n\r\n";
  // This is 28 bytes against the announced 40. In end_in_body the stream ends 12 bytes short and
  // the JSON received so far is still accepted. In error_after_full_body 12 spaces fill the body
  // to exactly 40, so the error behind it does not spoil the answer. In error_in_body just one of
  // the 40 bytes arrives before the error, which gives 400.
  const std::string part = R"({"app_id":"3","activity":{}})";
  struct Row {
    const char* name;
    std::vector<ScriptedStream::Step> reads;
    std::string answer;
  };
  const Row rows[] = {
      {"error_in_head", {kGetHead, timeout}, answer_text(400, "Bad Request", kBadRequest)},
      {"error_in_body", {post_head + "{", timeout}, answer_text(400, "Bad Request", kBadRequest)},
      {"end_in_body", {post_head, part}, kelmo::testing::ok_answer_text()},
      {"error_after_full_body",
       {post_head + part + std::string(12, ' '), timeout},
       kelmo::testing::ok_answer_text()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ActivityStore store;
    ScriptedStream stream(row.reads);
    EXPECT_EQ(serve(stream, store), row.answer);
  }
}

TEST(RpcRequestTest, OnlyOneRequestIsServedPerConnection) {
  ActivityStore store;
  const std::string first = kelmo::testing::post_request(kPort, R"({"app_id":"1","activity":{}})");
  const std::string second = kelmo::testing::post_request(kPort, R"({"app_id":"2","activity":{}})");
  // Both requests lie back to back in one stream, so the second is there to be read. It must leave
  // no entry in the store and no second answer in the output.
  ScriptedStream stream(first + second);
  EXPECT_EQ(serve(stream, store), kelmo::testing::ok_answer_text());
  EXPECT_TRUE(store.activities.contains("1"));
  EXPECT_FALSE(store.activities.contains("2"));
}

TEST(RpcRequestTest, WriteErrorIsReturned) {
  ActivityStore store;
  ScriptedStream stream(kGetHead + "\r\n");
  stream.write_error = std::make_error_code(std::errc::broken_pipe);
  const auto written = serve_rpc_request(stream, kPort, "0.4.0", store);
  // Stops the test if the call succeeded, since there would be no error to read on the next line.
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::errc::broken_pipe);
}

TEST(RpcRequestTest, VersionAndPortComeFromTheCaller) {
  ActivityStore store;
  ScriptedStream stream("GET /rpc HTTP/1.1\r\nHost: localhost:80\r\n\r\n");
  EXPECT_TRUE(serve_rpc_request(stream, 80, "9.8.7", store));
  EXPECT_EQ(stream.written, answer_text(200, "OK", R"({"name":"Kelmo","v":1,"version":"9.8.7"})"));
}

TEST(RpcRequestTest, ReasonPhrases) {
  // The last two rows show the fallback: a status without a phrase of its own, such as 201, gets
  // "Error", the same as 500.
  const std::pair<int, const char*> rows[] = {
      {200, "OK"},
      {400, "Bad Request"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {413, "Payload Too Large"},
      {415, "Unsupported Media Type"},
      {429, "Too Many Requests"},
      {500, "Error"},
      {201, "Error"},
  };
  for (const auto& [status, reason] : rows) EXPECT_EQ(reason_phrase(status), reason) << status;
  EXPECT_EQ(format_answer({500, "{}"}),
            "HTTP/1.1 500 Error\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n{}");
}

}  // namespace
}  // namespace kelmo_lib::rpc
