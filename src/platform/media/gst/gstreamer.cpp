/*
 * Wraps GStreamer's process-wide start-up and element creation; make_element() runs the start-up
 * itself, so its callers need no set-up order.
 */
#include "platform/media/gst/gstreamer.hpp"

#include <mutex>

namespace kelmo::platform::media::gst {

void ensure_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

Expected<GstElement*> make_element(const char* factory, const char* name) {
  ensure_initialised();
  GstElement* element = gst_element_factory_make(factory, name);
  if (!element) {
    return unexpected(std::string("the GStreamer element \"") + factory +
                      "\" is not available (a GStreamer plug-in package is missing)");
  }
  // The reference is floating: the caller adds it to a bin or sinks it.
  return element;
}

}  // namespace kelmo::platform::media::gst
