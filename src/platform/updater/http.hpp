#pragma once
// HTTPS GET into memory over libcurl, for the updater only: https alone (redirects too), the
// certificate checked against the system's trust store, bounded size, and an error when no data
// arrives for a while. Any thread; blocks.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace kelmo::platform::updater::http {

struct Request {
  std::string url;
  std::string accept;                      // the Accept header
  std::string what;                        // "manifest", "package": names the body in errors
  std::size_t max_bytes = 0;               // a larger body, declared or received, is an error
  std::string max_text;                    // the limit as errors write it ("1 MiB")
  std::chrono::seconds stall_timeout{60};  // no data for this long is an error
  std::optional<std::string> ca_file;      // trust these CAs instead of the system's
};

kelmo::Expected<std::vector<std::uint8_t>> get(const Request& request);

}  // namespace kelmo::platform::updater::http
