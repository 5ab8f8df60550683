#pragma once
// One rich-presence request and its answer, over any byte stream: the socket in production, a
// buffer in tests and under the fuzzer.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/result.hpp"
#include "rpc/activity_store.hpp"

namespace kelmo_lib::rpc {

// The connection's two directions. Used by one thread at a time.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Up to buffer.size() bytes; 0 at the end of the stream; an error on failure or timeout.
  virtual kelmo::Expected<std::size_t, std::error_code> read(std::span<char> buffer) = 0;
  // All of the bytes, or the first error.
  virtual kelmo::Expected<void, std::error_code> write_all(std::string_view bytes) = 0;
};

inline constexpr std::size_t kReadSize = 2048;
inline constexpr std::size_t kHeadLimit = 8192;
inline constexpr std::size_t kBodyLimit = 16384;

struct Answer {
  int status = 200;
  std::string body;  // compact JSON text
};

// "OK", "Bad Request", ...; "Error" for a status the interface never answers.
std::string_view reason_phrase(int status);

// The answer as it goes on the wire: status line, the four header lines, empty line, body.
std::string format_answer(const Answer& answer);

// Reads one request from `stream` and decides its answer; an accepted POST /rpc/activity is
// written into `store` (its mutex is taken only for that). `port` is the bound port that the Host
// header must name; `version` is the application's version text of the GET answer.
Answer answer_rpc_request(ByteStream& stream, std::uint16_t port, std::string_view version,
                          ActivityStore& store);

// answer_rpc_request, then writes the formatted answer at once; the write's error, if any.
kelmo::Expected<void, std::error_code> serve_rpc_request(ByteStream& stream, std::uint16_t port,
                                                         std::string_view version,
                                                         ActivityStore& store);

}  // namespace kelmo_lib::rpc
