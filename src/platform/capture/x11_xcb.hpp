#pragma once
// Small XCB toolbox of the X11 capturer: owning handles, replies with the X error as text, atoms
// and window properties. Every request's error comes back with its reply or its check, so an X
// error never reaches a process-wide handler.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace kelmo::platform::capture::x11 {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
// Replies, events and errors are malloc'd by XCB.
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

struct ConnectionDeleter {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

// "BadWindow (request 20.0)": the error's name and the request that caused it.
std::string error_text(const xcb_generic_error_t& error);

// The text for a failed request: the X error, or the connection's own failure.
std::string failure_text(xcb_connection_t* c, const xcb_generic_error_t* error);

// The reply to a request, or the X error as text. Use: reply(c, xcb_get_geometry_reply, cookie).
template <class R, class Cookie>
Expected<Reply<R>> reply(xcb_connection_t* c,
                         R* (*get)(xcb_connection_t*, Cookie, xcb_generic_error_t**),
                         Cookie cookie) {
  xcb_generic_error_t* raw = nullptr;
  Reply<R> r(get(c, cookie, &raw));
  Reply<xcb_generic_error_t> error(raw);
  if (!r) return unexpected(failure_text(c, error.get()));
  return r;
}

// The outcome of a checked request without a reply.
Expected<void> check(xcb_connection_t* c, xcb_void_cookie_t cookie);

// Whether a request failed with this X error code.
bool is_error(const xcb_generic_error_t* error, uint8_t code);

// Atoms by name, interned in one round trip; XCB_ATOM_NONE for any that failed.
std::vector<xcb_atom_t> intern_atoms(xcb_connection_t* c,
                                     const std::vector<std::string_view>& names);

// The name of an atom, empty when it has none.
std::string atom_name(xcb_connection_t* c, xcb_atom_t atom);

// A window property as read in one request: its type, format and bytes.
struct Property {
  xcb_atom_t type = XCB_ATOM_NONE;
  uint8_t format = 0;
  std::string bytes;
};

// Property requests are sent first and read later, so that many of them share one round trip.
xcb_get_property_cookie_t request_property(xcb_connection_t* c, xcb_window_t window,
                                           xcb_atom_t property);
// The property, none when it is not set, or the X error (the window is gone).
Expected<std::optional<Property>> read_property(xcb_connection_t* c,
                                                xcb_get_property_cookie_t cookie);

// 32-bit items of a property of format 32 (window lists, atom lists, states).
std::vector<uint32_t> items32(const Property& p);

}  // namespace kelmo::platform::capture::x11
