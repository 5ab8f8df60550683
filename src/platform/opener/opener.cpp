#include "platform/opener/opener.hpp"

#include <gio/gio.h>

#include "platform/glib/handle.hpp"

namespace kelmo::platform::opener {

kelmo::Expected<void> open_url(const std::string& url) {
  // A URI with an embedded NUL would be cut short on its way to the handler.
  if (url.find('\0') != std::string::npos || !g_uri_is_valid(url.c_str(), G_URI_FLAGS_PARSE_RELAXED, nullptr)) {
    return kelmo::unexpected("not an absolute URI: " + url);
  }
  GError* raw_error = nullptr;
  const gboolean launched = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw_error);
  glib::GErrorPtr error(raw_error);
  if (!launched)
    return kelmo::unexpected(glib::error_text(error.get(), ("no handler for " + url).c_str()));
  return {};
}

}  // namespace kelmo::platform::opener
