#pragma once
// Owning pointers for GStreamer's own handle types; GObject, GError and string handles are
// platform/glib's. Platform code only: system code never includes GStreamer headers.

#include <gst/gst.h>

#include <memory>

namespace kelmo::platform::media::gst {

// A deleter of its own: gst_caps_unref is an inline function of the headers, and a handle type
// named after it would have internal linkage, unusable in a public signature.
struct GstCapsUnref {
  void operator()(GstCaps* caps) const {
    if (caps) gst_caps_unref(caps);
  }
};
using GstCapsPtr = std::unique_ptr<GstCaps, GstCapsUnref>;

}  // namespace kelmo::platform::media::gst
