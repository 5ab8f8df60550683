/*
 * Turns the bytes of one HTTP request into one JSON answer. read_request() collects head and body
 * within fixed limits and yields either a Request or a finished refusal; route() then checks
 * Origin and Host before path and method, and post_activity() validates the JSON and sets or
 * clears the program's entry in the shared store. Refusals travel as ordinary Answer values, so
 * the one error serve_rpc_request() can return is that of the write. The store's mutex is taken
 * only after parsing, so a slow sender does not hold up the emit thread.
 */
#include "rpc/request.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <variant>

#include "kelmo/build_config.hpp"

namespace kelmo_lib::rpc {
namespace {

using nlohmann::json;

constexpr std::string_view kBadRequest = "Bad request.";
constexpr std::string_view kFromWebPage = "Web pages can't set rich presence.";
constexpr std::string_view kUseLoopback = "Use http://127.0.0.1:<port>.";
constexpr std::string_view kNotFound = "Not found.";
constexpr std::string_view kMethodNotAllowed = "Method not allowed.";
constexpr std::string_view kSendJson = "Send JSON (Content-Type: application/json).";
constexpr std::string_view kInvalidJson = "Invalid JSON.";
constexpr std::string_view kBadAppId = "app_id must be your Kelmo application's id.";
constexpr std::string_view kTooManyApps = "Too many applications.";
constexpr std::string_view kBadActivity = "activity must be an object, or null to clear it.";

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::size_t kHeadBufferStart = 1024;
// Any 19-digit number fits in 64 unsigned bits (the largest value there is 18446744073709551615,
// 20 digits), so an id posted as a JSON number prints back digit for digit.
constexpr std::size_t kMaxAppIdLength = 19;

Answer error_answer(int status, std::string_view text) {
  return {status, json{{"error", text}}.dump()};
}

Answer ok_answer() { return {200, json{{"ok", true}}.dump()}; }

// --- UTF-8 ------------------------------------------------------------------------------------

// Length of the well-formed UTF-8 sequence at the start of `s` (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when it is ill-formed.
std::size_t utf8_sequence_length(std::string_view s, char32_t* code_point = nullptr) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  std::size_t length;
  char32_t cp;
  if (lead < 0x80) {
    if (code_point) *code_point = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // The lead byte alone does not rule these out: E0 80 AF has a valid shape but decodes to 0x2F,
  // below 0x800, and is refused as overlong.
  if ((length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (length == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  if (code_point) *code_point = cp;
  return length;
}

bool is_valid_utf8(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = utf8_sequence_length(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// The characters with the Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `s` (well-formed UTF-8) without white space at either end.
std::string_view trim(std::string_view s) {
  // Relies on checked text: on ill-formed input `c` would stay unset. read_request() checks the
  // whole head first, and cutting it at ASCII characters cannot split a longer sequence.
  while (!s.empty()) {
    char32_t c;
    const std::size_t n = utf8_sequence_length(s, &c);
    if (!is_unicode_space(c)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Steps back from the last byte to the lead byte of the last character: for text ending in
    // U+3000 (E3 80 80) that is two steps, and three bytes go.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t c;
    utf8_sequence_length(s.substr(start), &c);
    if (!is_unicode_space(c)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// --- request head and body ----------------------------------------------------------------------

struct Request {
  std::string method;
  std::string path;                            // cut before its first "?"
  std::map<std::string, std::string> headers;  // names ASCII-lower-cased; the last one wins
  std::string body;
};

// Unsigned 64-bit decimal with an optional leading "+"; anything else, or an overflow, is 0.
std::uint64_t declared_length(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return 0;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // The whole value must be digits: "+12" gives 12, but "12a" stops early and gives 0, which makes
  // the body empty.
  if (ec != std::errc() || end != value.data() + value.size()) return 0;
  return n;
}

void parse_head(std::string_view head, Request& request) {
  bool first = true;
  while (true) {
    const std::size_t eol = head.find("\r\n");
    // On the last line `eol` is npos, and substr() then takes the rest; the searches below rely on
    // the same behaviour.
    const std::string_view line = head.substr(0, eol);
    if (first) {
      first = false;
      const std::size_t space = line.find(' ');
      request.method = line.substr(0, space);
      // "GET /rpc?x=1 HTTP/1.1" gives the method GET and the path /rpc; the HTTP version is not
      // looked at. Without a space the path stays empty, which route() does not match.
      if (space != std::string_view::npos) {
        std::string_view path = line.substr(space + 1);
        path = path.substr(0, path.find(' '));
        request.path = path.substr(0, path.find('?'));
      }
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      request.headers.insert_or_assign(ascii_lower(trim(line.substr(0, colon))),
                                       std::string(trim(line.substr(colon + 1))));
    }
    if (eol == std::string_view::npos) break;
    head.remove_prefix(eol + 2);
  }
}

// Reads and checks as far as the size limits and the encoding; the refusals come back as answers.
std::variant<Request, Answer> read_request(ByteStream& stream) {
  std::string buffer;
  buffer.reserve(kHeadBufferStart);
  std::array<char, kReadSize> chunk;
  std::size_t searched = 0;  // the head's end cannot start before this offset
  std::size_t head_end;
  while (true) {
    if (buffer.size() >= kHeadEnd.size()) {
      head_end = buffer.find(kHeadEnd, searched);
      if (head_end != std::string::npos) break;
      // The last three bytes may begin the terminator. With 2048 bytes ending in "\r\n\r", the
      // next search starts at 2045 and finds it once "\n" arrives.
      searched = buffer.size() - (kHeadEnd.size() - 1);
    }
    // Tested only while the head's end is missing. At exactly 8192 bytes one more read is allowed,
    // so the buffer holds at most 10240.
    if (buffer.size() > kHeadLimit) return error_answer(413, kBadRequest);
    const auto got = stream.read(chunk);
    if (!got || *got == 0) return error_answer(400, kBadRequest);
    buffer.append(chunk.data(), *got);
  }

  const std::string_view head = std::string_view(buffer).substr(0, head_end);
  if (!is_valid_utf8(head)) return error_answer(400, kBadRequest);
  Request request;
  parse_head(head, request);

  // Without a Content-Length the body counts as empty, whatever followed the head.
  std::uint64_t length = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
    length = declared_length(it->second);
  }
  if (length > kBodyLimit) return error_answer(413, kBadRequest);

  request.body = buffer.substr(head_end + kHeadEnd.size());
  // The reads above may already have brought in part of the body, or more than all of it; the
  // surplus is cut below.
  while (request.body.size() < length) {
    const auto got = stream.read(chunk);
    if (!got) return error_answer(400, kBadRequest);
    if (*got == 0) break;  // the sender closed its side: take the body as received
    request.body.append(chunk.data(), *got);
  }
  if (request.body.size() > length) request.body.resize(length);
  return request;
}

// `name` must be lower case, as the keys are. Null means absent, which differs from an empty
// value: route() refuses even an empty Origin.
const std::string* header(const Request& request, const std::string& name) {
  auto it = request.headers.find(name);
  return it == request.headers.end() ? nullptr : &it->second;
}

// --- POST /rpc/activity -------------------------------------------------------------------------

std::string app_id_text(const json& body) {
  if (!body.is_object()) return {};
  auto it = body.find("app_id");
  if (it == body.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  // The parser keeps -0 as a signed zero integer, which would print as "0"; it is negative.
  if (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() == 0) {
    return "-0";
  }
  // 1.5 or -5 print with a character that is_app_id() refuses. So does an integer too large for 64
  // bits, which the parser holds as floating point.
  if (it->is_number()) return it->dump();
  return {};
}

bool is_app_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxAppIdLength) return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// An unusable id is not an error: -5, 0 or 4294967296 all give none, and prune_stale_activities()
// then judges the entry by its age instead.
std::optional<std::uint32_t> process_id(const json& body) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("pid");
  if (it == body.end() || !it->is_number_unsigned()) return std::nullopt;
  const auto pid = it->get<std::uint64_t>();
  if (pid == 0 || pid > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

Answer post_activity(const Request& request, ActivityStore& store) {
  const std::string* type = header(request, "content-type");
  if (!type || !ascii_lower(*type).starts_with("application/json")) {
    return error_answer(415, kSendJson);
  }
  // The parser would skip a byte order mark; it is not JSON white space, so it is refused.
  if (request.body.starts_with("\xEF\xBB\xBF")) return error_answer(400, kInvalidJson);
  json body = json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) return error_answer(400, kInvalidJson);

  std::string app_id = app_id_text(body);
  if (!is_app_id(app_id)) return error_answer(400, kBadAppId);
  const std::optional<std::uint32_t> pid = process_id(body);

  json activity;  // null unless the body is an object that holds one
  if (body.is_object()) {
    if (auto it = body.find("activity"); it != body.end()) activity = std::move(*it);
  }

  std::lock_guard lock(store.mutex);
  // Clearing comes first because null is no object either; it also succeeds for an id that holds
  // nothing.
  if (activity.is_null()) {
    store.activities.erase(app_id);
    return ok_answer();
  }
  if (!activity.is_object()) return error_answer(400, kBadActivity);
  // At 32 entries a new id is turned away, while the ids already held can still be updated.
  if (store.activities.size() >= kMaxApplications && !store.activities.contains(app_id)) {
    return error_answer(429, kTooManyApps);
  }
  // Replaces the whole entry, so a post without a usable pid also drops the one stored earlier.
  store.activities.insert_or_assign(std::move(app_id),
                                    StoredActivity{pid, store.now(), std::move(activity)});
  return ok_answer();
}

Answer route(const Request& request, std::uint16_t port, std::string_view version,
             ActivityStore& store) {
  if (header(request, "origin")) return error_answer(403, kFromWebPage);
  const std::string* host = header(request, "host");
  const std::string host_lower = host ? ascii_lower(*host) : std::string();
  const std::string port_text = ":" + std::to_string(port);
  if (host_lower != "127.0.0.1" + port_text && host_lower != "localhost" + port_text) {
    return error_answer(403, kUseLoopback);
  }

  if (request.path == "/rpc") {
    if (request.method != "GET") return error_answer(405, kMethodNotAllowed);
    // dump() throws on ill-formed UTF-8, so `version` has to be well-formed.
    return {200, json{{"name", build_config::kProductName}, {"v", 1}, {"version", version}}.dump()};
  }
  if (request.path == "/rpc/activity") {
    if (request.method != "POST") return error_answer(405, kMethodNotAllowed);
    return post_activity(request, store);
  }
  return error_answer(404, kNotFound);
}

}  // namespace

// A new status used above needs its own case here, or its status line reads "Error".
std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    default: return "Error";
  }
}

std::string format_answer(const Answer& answer) {
  std::string out;
  // The head stays below 160 bytes even with the longest phrase, so appending does not reallocate.
  out.reserve(160 + answer.body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(answer.status);
  out += ' ';
  out += reason_phrase(answer.status);
  out += "\r\nContent-Type: application/json\r\nContent-Length: ";
  out += std::to_string(answer.body.size());
  out += "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  out += answer.body;
  return out;
}

Answer answer_rpc_request(ByteStream& stream, std::uint16_t port, std::string_view version,
                          ActivityStore& store) {
  auto request = read_request(stream);
  if (auto* refused = std::get_if<Answer>(&request)) return std::move(*refused);
  return route(std::get<Request>(request), port, version, store);
}

kelmo::Expected<void, std::error_code> serve_rpc_request(ByteStream& stream, std::uint16_t port,
                                                         std::string_view version,
                                                         ActivityStore& store) {
  // Even after a failed read the 400 is written, and a successful write counts as success.
  return stream.write_all(format_answer(answer_rpc_request(stream, port, version, store)));
}

}  // namespace kelmo_lib::rpc
