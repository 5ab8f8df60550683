#include "platform/capture/x11_xcb.hpp"

#include <array>
#include <cstring>

namespace kelmo::platform::capture::x11 {

namespace {

// Core protocol error names by code.
constexpr std::array<const char*, 18> kErrorNames = {
    "Success",   "BadRequest", "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
    "BadCursor", "BadFont",    "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
    "BadColor",  "BadGC",      "BadIDChoice", "BadName",     "BadLength", "BadImplementation"};

// Properties longer than this are cut; titles and client lists never come close.
constexpr uint32_t kMaxPropertyWords = 1 << 16;

}  // namespace

std::string error_text(const xcb_generic_error_t& error) {
  std::string name = error.error_code < kErrorNames.size()
                         ? kErrorNames[error.error_code]
                         : "X error " + std::to_string(error.error_code);
  return name + " (request " + std::to_string(error.major_code) + "." +
         std::to_string(error.minor_code) + ")";
}

std::string failure_text(xcb_connection_t* c, const xcb_generic_error_t* error) {
  if (error) return error_text(*error);
  if (xcb_connection_has_error(c)) return "the connection to the X server was lost";
  return "no reply from the X server";
}

Expected<void> check(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  Reply<xcb_generic_error_t> error(xcb_request_check(c, cookie));
  if (error || xcb_connection_has_error(c)) return unexpected(failure_text(c, error.get()));
  return {};
}

bool is_error(const xcb_generic_error_t* error, uint8_t code) {
  return error && error->error_code == code;
}

std::vector<xcb_atom_t> intern_atoms(xcb_connection_t* c,
                                     const std::vector<std::string_view>& names) {
  std::vector<xcb_intern_atom_cookie_t> cookies;
  cookies.reserve(names.size());
  for (auto name : names) {
    cookies.push_back(xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data()));
  }
  std::vector<xcb_atom_t> atoms;
  atoms.reserve(names.size());
  for (auto cookie : cookies) {
    auto r = reply(c, xcb_intern_atom_reply, cookie);
    atoms.push_back(r ? (*r)->atom : xcb_atom_t{XCB_ATOM_NONE});
  }
  return atoms;
}

std::string atom_name(xcb_connection_t* c, xcb_atom_t atom) {
  auto r = reply(c, xcb_get_atom_name_reply, xcb_get_atom_name(c, atom));
  if (!r) return {};
  return std::string(xcb_get_atom_name_name(r->get()),
                     static_cast<size_t>(xcb_get_atom_name_name_length(r->get())));
}

xcb_get_property_cookie_t request_property(xcb_connection_t* c, xcb_window_t window,
                                           xcb_atom_t property) {
  return xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxPropertyWords);
}

Expected<std::optional<Property>> read_property(xcb_connection_t* c,
                                                xcb_get_property_cookie_t cookie) {
  auto r = reply(c, xcb_get_property_reply, cookie);
  if (!r) return unexpected(r.error());
  if ((*r)->type == xcb_atom_t{XCB_ATOM_NONE}) return std::optional<Property>();
  const auto* value = static_cast<const char*>(xcb_get_property_value(r->get()));
  auto length = static_cast<size_t>(xcb_get_property_value_length(r->get()));
  return std::optional<Property>(Property{(*r)->type, (*r)->format, std::string(value, length)});
}

std::vector<uint32_t> items32(const Property& p) {
  if (p.format != 32) return {};
  std::vector<uint32_t> items(p.bytes.size() / 4);
  std::memcpy(items.data(), p.bytes.data(), items.size() * 4);
  return items;
}

}  // namespace kelmo::platform::capture::x11
