/*
 * Sends synthetic keyboard and pointer input to a GNOME session through Mutter's RemoteDesktop
 * interface on the session bus. open() must succeed first, since it sets the connection and
 * session path that call() uses for each later request. type() splits a string into tokens and
 * press() turns each one into D-Bus calls or a pause, while the destructor stops the session.
 */
#include "capture_portal_input.hpp"

#include <gio/gio.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <thread>

namespace kelmo::testing {
namespace {

const std::map<std::string, guint32> kKeysyms = {
    {"Return", 0xff0d}, {"Tab", 0xff09}, {"Escape", 0xff1b}, {"space", 0x20}};

// Takes ownership of the error and frees it. It returns false so that callers can report and leave
// in one statement.
bool fail(const char* what, GError* error) {
  std::fprintf(stderr, "probe: %s: %s\n", what, error ? error->message : "failed");
  if (error) g_error_free(error);
  return false;
}

}  // namespace

bool RemoteInput::open() {
  GError* error = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus_) return fail("session bus", error);
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
      "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr, G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) return fail("RemoteDesktop.CreateSession", error);
  const gchar* path = nullptr;
  // The & makes path point into the reply instead of copying it, so it has to be stored in
  // session_ before the reply is released.
  g_variant_get(reply, "(&o)", &path);
  session_ = path;
  g_variant_unref(reply);
  return call("Start", nullptr);
}

bool RemoteInput::press(const std::string& name) {
  std::fprintf(stderr, "probe: input %s\n", name.c_str());
  if (name.rfind("wait:", 0) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(name.substr(5))));
    return true;
  }
  if (name.rfind("at:", 0) == 0) {
    const auto comma = name.find(',');
    // For at:120,40 the comma is at index 6, so x is the 3 characters from index 3 and y starts at
    // index 7.
    const double x = std::stod(name.substr(3, comma - 3)), y = std::stod(name.substr(comma + 1));
    // To the top-left corner first: absolute moves would need a screen-cast stream.
    const bool ok =
        call("NotifyPointerMotionRelative", g_variant_new("(dd)", -10000.0, -10000.0)) &&
        call("NotifyPointerMotionRelative", g_variant_new("(dd)", x, y));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return ok;
  }
  if (name == "click") {
    const gint32 left = 0x110;  // BTN_LEFT
    const bool ok = call("NotifyPointerButton", g_variant_new("(ib)", left, TRUE)) &&
                    call("NotifyPointerButton", g_variant_new("(ib)", left, FALSE));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return ok;
  }
  auto it = kKeysyms.find(name);
  if (it == kKeysyms.end()) {
    std::fprintf(stderr, "probe: unknown key %s\n", name.c_str());
    return false;
  }
  const bool ok = call("NotifyKeyboardKeysym", g_variant_new("(ub)", it->second, TRUE)) &&
                  call("NotifyKeyboardKeysym", g_variant_new("(ub)", it->second, FALSE));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  return ok;
}

void RemoteInput::type(const std::string& keys) {
  std::string spaced = keys;  // "+" separates too, for callers that cannot quote
  for (char& c : spaced)
    if (c == '+') c = ' ';
  std::istringstream in(spaced);
  // Results are ignored, so an unknown token is logged and the rest still run. Both "Tab Return"
  // and "Tab+Return" press two keys.
  for (std::string k; in >> k;) press(k);
}

RemoteInput::~RemoteInput() {
  // The path is empty if no session was created, and then there is nothing to stop.
  if (!session_.empty()) call("Stop", nullptr);
  if (bus_) g_object_unref(bus_);
}

// A floating params value is consumed by the D-Bus call, so callers pass g_variant_new results
// without releasing them. The reply's content is dropped; only success matters.
bool RemoteInput::call(const char* method, void* params) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, "org.gnome.Mutter.RemoteDesktop", session_.c_str(),
      "org.gnome.Mutter.RemoteDesktop.Session", method, static_cast<GVariant*>(params), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) return fail(method, error);
  g_variant_unref(reply);
  return true;
}

// Blocks the calling thread for the delay and for all the input. The session ends when input goes
// out of scope.
void type_later(const std::string& keys, int delay_ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  RemoteInput input;
  if (input.open()) input.type(keys);
}

}  // namespace kelmo::testing
