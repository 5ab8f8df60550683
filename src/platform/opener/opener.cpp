#include "platform/opener/opener.hpp"

#include <gio/gio.h>

namespace kelmo::platform::opener {

kelmo::Expected<void> open_url(const std::string& url) {
  // A URI with an embedded NUL would be cut short on its way to the handler.
  if (url.find('\0') != std::string::npos || !g_uri_is_valid(url.c_str(), G_URI_FLAGS_PARSE_RELAXED, nullptr)) {
    return kelmo::unexpected("not an absolute URI: " + url);
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "no handler for " + url;
    if (error) g_error_free(error);
    return kelmo::unexpected(std::move(text));
  }
  return {};
}

}  // namespace kelmo::platform::opener
