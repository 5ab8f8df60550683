#include "platform/capture/backends.hpp"

namespace kelmo::platform::capture {

std::unique_ptr<Capturer> create_x11_capturer(Kind, const CaptureOptions&) { return nullptr; }

}  // namespace kelmo::platform::capture
