// libFuzzer target for the rich-presence request handler. The first input byte chooses how the
// stream hands the rest out (read sizes) and whether the store starts full; the rest is what a
// local program sends. Every answer must be well formed and the store must keep its invariants.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "rpc/activity_store.hpp"
#include "rpc/request.hpp"

namespace {

using namespace kelmo_lib::rpc;

// Plays the socket's part: read hands out at most chunk_ bytes at a time and returns 0 once the
// input is used up, as recv does after the peer closes. It keeps only a view, so the fuzz input
// must outlive it.
class ChunkedStream final : public ByteStream {
 public:
  ChunkedStream(std::string_view input, std::size_t chunk) : input_(input), chunk_(chunk) {}

  kelmo::Expected<std::size_t, std::error_code> read(std::span<char> buffer) override {
    if (buffer.size() > kReadSize) std::abort();
    const std::size_t n = std::min({buffer.size(), chunk_, input_.size()});
    input_.copy(buffer.data(), n);
    input_.remove_prefix(n);
    return n;
  }

  kelmo::Expected<void, std::error_code> write_all(std::string_view bytes) override {
    if (!written.empty()) std::abort();  // one answer, written at once
    written.assign(bytes);
    return {};
  }

  std::string written;

 private:
  std::string_view input_;
  std::size_t chunk_;
};

void check(bool ok) {
  if (!ok) std::abort();
}

void check_answer(const std::string& out) {
  check(out.starts_with("HTTP/1.1 "));
  const std::size_t head_end = out.find("\r\n\r\n");
  check(head_end != std::string::npos);
  const std::string body = out.substr(head_end + 4);
  // The line breaks on both sides make the number match whole, so 12 is not found inside 123. The
  // match must also begin before the blank line, which rules out a lookalike in the body.
  const std::string length = "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  check(out.find(length) != std::string::npos && out.find(length) < head_end);
  // The status digits start at offset 9, just after the nine characters checked above.
  const int status = std::stoi(out.substr(9, 3));
  check(reason_phrase(status) != "Error");
  const auto json = nlohmann::json::parse(body, nullptr, false);
  check(json.is_object() && json.size() >= 1);
  check(json.dump() == body);  // compact, keys in byte order
}

void check_store(const ActivityStore& store) {
  check(store.activities.size() <= kMaxApplications);
  for (const auto& [id, stored] : store.activities) {
    // An id is 1 to 19 decimal digits: "1000" passes, "12a" and the empty string do not.
    check(!id.empty() && id.size() <= 19 &&
          id.find_first_not_of("0123456789") == std::string::npos);
    check(stored.activity.is_object());
    check(!stored.pid || *stored.pid != 0);
  }
  const std::string payload = activity_payload(store.activities);
  const auto json = nlohmann::json::parse(payload, nullptr, false);
  check(!json.is_discarded() && json.dump() == payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  // The low seven bits give the read size in steps of 16, with 0 meaning a full kReadSize. Mode
  // 0x83, for example, gives reads of 48 bytes, and its top bit fills the store.
  const std::size_t chunk = (mode & 0x7F) == 0 ? kReadSize : (mode & 0x7F) * 16;

  // The clock stands still, so no time passes within a run and an outcome doesn't depend on how
  // fast it went.
  const MonoTime now = MonoTime{} + std::chrono::hours(1);
  ActivityStore store([now] { return now; });
  if (mode & 0x80) {
    // Fills the store exactly to the limit that check_store accepts, so an added id that made the
    // map grow would be caught.
    for (std::size_t i = 0; i < kMaxApplications; ++i) {
      store.activities[std::to_string(1000 + i)] =
          StoredActivity{std::nullopt, now, nlohmann::json::object()};
    }
  }

  ChunkedStream stream(input, chunk);
  // This stream reports no errors, so the handler must succeed and answer whatever the bytes are,
  // even when there are none.
  check(static_cast<bool>(serve_rpc_request(stream, 6473, "0.4.0", store)));
  check_answer(stream.written);
  check_store(store);
  return 0;
}
