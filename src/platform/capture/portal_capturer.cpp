#include "platform/capture/backends.hpp"

namespace kelmo::platform::capture {

std::unique_ptr<Capturer> create_portal_capturer(Kind, const CaptureOptions&) { return nullptr; }

}  // namespace kelmo::platform::capture
