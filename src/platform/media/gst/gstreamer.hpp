#pragma once
// GStreamer set-up shared by the media pipeline and the LiveKit client.

#include <gst/gst.h>

#include <string>

#include "platform/result.hpp"

namespace kelmo::platform::media::gst {

// Any thread. Initialises GStreamer once per process.
void ensure_initialised();

// Any thread. A new element from the factory, or an error naming the missing plug-in.
Expected<GstElement*> make_element(const char* factory, const char* name = nullptr);

}  // namespace kelmo::platform::media::gst
