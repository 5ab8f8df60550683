#pragma once
// Owning handles for GLib and GObject types, and the text of a GError. Platform code only: system
// code never includes GLib headers.

#include <gio/gio.h>
#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <string>

namespace kelmo::platform::glib {

// Calls Free on a non-null pointer: the deleter of every handle below.
template <auto Free>
struct Release {
  template <class T>
  void operator()(T* p) const {
    if (p) Free(p);
  }
};

template <class T, auto Free>
using Handle = std::unique_ptr<T, Release<Free>>;

// A typed GObject reference (GObjectPtr<WebKitWebView>, GObjectPtr<GDBusConnection>, ...).
template <class T>
using GObjectPtr = Handle<T, g_object_unref>;

// Takes a new reference on an object that is only borrowed.
template <class T>
GObjectPtr<T> ref(T* object) {
  return GObjectPtr<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

using GErrorPtr = Handle<GError, g_error_free>;
using GCharPtr = Handle<gchar, g_free>;
using GBytesPtr = Handle<GBytes, g_bytes_unref>;
using GVariantPtr = Handle<GVariant, g_variant_unref>;
using GHashTablePtr = Handle<GHashTable, g_hash_table_unref>;
using GUriPtr = Handle<GUri, g_uri_unref>;
using GSourcePtr = Handle<GSource, g_source_unref>;
using GMainContextPtr = Handle<GMainContext, g_main_context_unref>;
using GMainLoopPtr = Handle<GMainLoop, g_main_loop_unref>;
using GDBusNodeInfoPtr = Handle<GDBusNodeInfo, g_dbus_node_info_unref>;

// The error's own message, or the fallback when there is none.
inline std::string error_text(const GError* error, const char* fallback = "unknown error") {
  return error && error->message ? std::string(error->message) : std::string(fallback);
}

}  // namespace kelmo::platform::glib
