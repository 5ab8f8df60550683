#pragma once
// Opens a URL with the desktop's default handler for its scheme (no specific application).

#include <string>

#include "platform/result.hpp"

namespace kelmo::platform::opener {

// Any thread; runs synchronously on the calling thread (GIO keeps its application database behind
// its own locks). The handler is started, not waited for. A text that is not an absolute URI is
// refused without asking the desktop. The error text is GIO's own message.
kelmo::Expected<void> open_url(const std::string& url);

}  // namespace kelmo::platform::opener
