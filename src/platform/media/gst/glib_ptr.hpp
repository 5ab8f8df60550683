#pragma once
// Owning pointers for GLib, GObject and GStreamer handles. Platform code only: system code never
// includes GLib or GStreamer headers.

#include <gst/gst.h>

#include <memory>
#include <string>

namespace kelmo::platform::media::gst {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes a new reference on an object that is only borrowed.
template <class T>
GObjectPtr<T> ref(T* object) {
  return GObjectPtr<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

struct GstCapsUnref {
  void operator()(GstCaps* p) const {
    if (p) gst_caps_unref(p);
  }
};
using GstCapsPtr = std::unique_ptr<GstCaps, GstCapsUnref>;

struct GstMiniObjectUnref {
  void operator()(gpointer p) const {
    if (p) gst_mini_object_unref(GST_MINI_OBJECT_CAST(p));
  }
};
using GstBufferPtr = std::unique_ptr<GstBuffer, GstMiniObjectUnref>;
using GstStructurePtr = std::unique_ptr<GstStructure, decltype([](GstStructure* s) {
                                          if (s) gst_structure_free(s);
                                        })>;

struct GErrorFree {
  void operator()(GError* p) const {
    if (p) g_error_free(p);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

// The message of an error, or the fallback when there is none.
inline std::string error_text(const GError* error, const char* fallback = "unknown error") {
  return error && error->message ? std::string(error->message) : std::string(fallback);
}

}  // namespace kelmo::platform::media::gst
