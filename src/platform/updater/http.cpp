#include "platform/updater/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace kelmo::platform::updater::http {
namespace {

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

enum class Stop { None, TooLarge, TooLong, NoMemory, Stalled };

struct Body {
  CURL* curl = nullptr;
  std::size_t max = 0;
  std::chrono::steady_clock::duration stall_timeout{};
  std::vector<std::uint8_t> bytes;
  Stop stop = Stop::None;
  curl_off_t last_received = 0;
  std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
};

// Called by libcurl: nothing may throw through it.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * count;
  if (n > body->max - body->bytes.size()) {
    body->stop = Stop::TooLarge;
    return 0;
  }
  curl_off_t declared = -1;
  if (curl_easy_getinfo(body->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
      declared >= 0 && body->bytes.size() + n > static_cast<std::size_t>(declared)) {
    body->stop = Stop::TooLong;
    return 0;
  }
  try {
    body->bytes.insert(body->bytes.end(), data, data + n);
  } catch (...) {
    body->stop = Stop::NoMemory;
    return 0;
  }
  return n;
}

// Called by libcurl about once a second, also while connecting and while nothing arrives.
// libcurl's own low-speed check averages over several seconds; this one ends the transfer when
// no byte has come for exactly the stall time.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) noexcept {
  auto* body = static_cast<Body*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (received != body->last_received) {
    body->last_received = received;
    body->last_data = now;
  } else if (now - body->last_data >= body->stall_timeout) {
    body->stop = Stop::Stalled;
    return 1;
  }
  return 0;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

kelmo::Expected<std::vector<std::uint8_t>> get(const Request& r) {
  init_curl_once();
  const std::string subject = "Update " + r.what;
  const std::string where = " (" + r.url + ")";
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return kelmo::unexpected(subject + " request failed: libcurl could not start");
  const std::string accept = "Accept: " + r.accept;
  std::unique_ptr<curl_slist, SlistFree> headers(curl_slist_append(nullptr, accept.c_str()));
  if (!headers) return kelmo::unexpected(subject + " request failed: out of memory");

  Body body;
  body.curl = curl.get();
  body.max = r.max_bytes;
  body.stall_timeout = r.stall_timeout;
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  const long stall = static_cast<long>(r.stall_timeout.count());
  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Statuses of 400 and up end the transfer before their body is read.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, stall);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &body);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.max_bytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  if (r.ca_file) {
    curl_easy_setopt(c, CURLOPT_CAINFO, r.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }

  const CURLcode code = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t declared = -1;
  curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);

  if (code == CURLE_OK || code == CURLE_HTTP_RETURNED_ERROR) {
    if (status < 200 || status > 299)
      return kelmo::unexpected(subject + " request failed with HTTP status " +
                               std::to_string(status) + where);
  }
  if (code == CURLE_OK) return std::move(body.bytes);
  if (body.stop == Stop::TooLarge || code == CURLE_FILESIZE_EXCEEDED)
    return kelmo::unexpected(subject + " is larger than " + r.max_text + where);
  if (body.stop == Stop::TooLong)
    return kelmo::unexpected(subject + " is longer than its declared " + std::to_string(declared) +
                             " bytes" + where);
  if (body.stop == Stop::NoMemory)
    return kelmo::unexpected(subject + " does not fit in memory" + where);
  if (code == CURLE_PARTIAL_FILE)
    return kelmo::unexpected(subject + " ended after " + std::to_string(body.bytes.size()) +
                             " of its declared " + std::to_string(declared) + " bytes" + where);
  if (body.stop == Stop::Stalled || code == CURLE_OPERATION_TIMEDOUT)
    return kelmo::unexpected(subject + " request stalled: no data for " +
                             std::to_string(r.stall_timeout.count()) + " seconds" + where);
  const std::string detail = error[0] != '\0' ? error : curl_easy_strerror(code);
  return kelmo::unexpected(subject + " request failed: " + detail + where);
}

}  // namespace kelmo::platform::updater::http
