#pragma once
// Test support for the X11 capturer: a private X server (Xvfb with RANDR, MIT-SHM and Composite)
// with openbox managing it, and real client windows made over XCB. Shared with the capture
// benchmarks.

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/session.hpp"

namespace kelmo::testing::x11 {

using kelmo::testing::Child;

// Polls until done() or the limit; whether done() came true.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The first of these programs that is not on PATH, or empty.
inline std::string missing_tool(const std::vector<std::string>& tools) {
  for (const auto& t : tools) {
    if (!kelmo::testing::on_path(t)) return t;
  }
  return {};
}

// Runs a program to its end; its exit status, or -1.
inline int run(const std::vector<std::string>& argv, const std::string& display) {
  auto child = Child::spawn(argv, {"DISPLAY=" + display});
  if (!child) return -1;
  auto status = child->wait(std::chrono::seconds(20));
  return status ? *status : -1;
}

struct XcbDeleter {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// An X client of the test's own: makes windows, reads the window manager's state.
class Client {
 public:
  explicit Client(const std::string& display) : conn_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(conn_.get())) return;
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_.get())).data;
  }
  // The server hands a departed client's window ids to the next client, while the window manager
  // may still be unmanaging the departed windows: it would then move and reparent the next
  // client's windows of the same ids to where the old ones were. So the windows go first, and the
  // client leaves once the window manager lists none of them.
  ~Client() {
    if (!ok() || mapped_.empty()) return;
    for (xcb_window_t w : mapped_) xcb_destroy_window(conn(), w);
    xcb_flush(conn());
    wait_until([&] {
      auto list = client_list();
      return std::none_of(mapped_.begin(), mapped_.end(), [&](xcb_window_t w) {
        return std::find(list.begin(), list.end(), w) != list.end();
      });
    });
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool ok() const { return screen_ != nullptr; }
  xcb_connection_t* conn() const { return conn_.get(); }
  xcb_window_t root() const { return screen_->root; }

  xcb_atom_t atom(const std::string& name) {
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        conn(), xcb_intern_atom(conn(), 0, static_cast<uint16_t>(name.size()), name.c_str()),
        nullptr));
    return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  }

  std::vector<uint32_t> property32(xcb_window_t w, const std::string& name) {
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        conn(), xcb_get_property(conn(), 0, w, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
        nullptr));
    if (!r || r->format != 32) return {};
    auto* v = static_cast<uint32_t*>(xcb_get_property_value(r.get()));
    return {v, v + xcb_get_property_value_length(r.get()) / 4};
  }

  std::vector<uint32_t> client_list() { return property32(root(), "_NET_CLIENT_LIST"); }

  bool managed(xcb_window_t w) {
    auto list = client_list();
    return std::find(list.begin(), list.end(), w) != list.end();
  }

  bool viewable(xcb_window_t w) {
    Reply<xcb_get_window_attributes_reply_t> r(
        xcb_get_window_attributes_reply(conn(), xcb_get_window_attributes(conn(), w), nullptr));
    return r && r->map_state == XCB_MAP_STATE_VIEWABLE;
  }

  void set_text(xcb_window_t w, const std::string& property, const std::string& type,
                const std::string& bytes) {
    xcb_change_property(conn(), XCB_PROP_MODE_REPLACE, w, atom(property), atom(type), 8,
                        static_cast<uint32_t>(bytes.size()), bytes.data());
  }

  // A top-level window of one colour (0xRRGGBB) at a position the window manager keeps. Titles
  // are set only when given: net_name as _NET_WM_NAME (UTF8_STRING), wm_name as WM_NAME of
  // wm_name_type. When override_redirect, no window manager sees it (for painting the screen).
  xcb_window_t create(int16_t x, int16_t y, uint16_t width, uint16_t height, uint32_t colour,
                      std::optional<std::string> net_name = std::nullopt,
                      std::optional<std::string> wm_name = std::nullopt,
                      const std::string& wm_name_type = "STRING", bool override_redirect = false) {
    xcb_window_t w = xcb_generate_id(conn());
    uint32_t values[] = {colour, override_redirect ? 1u : 0u};
    xcb_create_window(conn(), XCB_COPY_FROM_PARENT, w, root(), x, y, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    if (net_name) set_text(w, "_NET_WM_NAME", "UTF8_STRING", *net_name);
    if (wm_name) set_text(w, "WM_NAME", wm_name_type, *wm_name);
    // WM_NORMAL_HINTS with a user-given position and size: openbox places the window there.
    uint32_t hints[18] = {1 | 2, uint32_t(x), uint32_t(y), width, height};
    xcb_change_property(conn(), XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS,
                        XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
    map(w);
    if (override_redirect) {
      wait_until([&] { return viewable(w); });
    } else {
      wait_for_managed(w);
    }
    return w;
  }

  // Mapped, listed by the window manager and viewable inside its frame.
  bool wait_for_managed(xcb_window_t w) {
    return wait_until([&] { return managed(w) && viewable(w); });
  }

  // Waits until the server has handled everything sent so far.
  void sync() {
    std::free(xcb_get_input_focus_reply(conn(), xcb_get_input_focus(conn()), nullptr));
  }

  void destroy(xcb_window_t w) {
    xcb_destroy_window(conn(), w);
    xcb_flush(conn());
  }
  void unmap(xcb_window_t w) {
    xcb_unmap_window(conn(), w);
    xcb_flush(conn());
  }
  void map(xcb_window_t w) {
    if (std::find(mapped_.begin(), mapped_.end(), w) == mapped_.end()) mapped_.push_back(w);
    xcb_map_window(conn(), w);
    xcb_flush(conn());
  }
  // Asks the window manager to iconify the window, as a client's "minimise" does (ICCCM).
  void minimise(xcb_window_t w) { ask_window_manager(w, "WM_CHANGE_STATE", 3); }  // IconicState
  // Asks the window manager to show and focus the window, as a task bar does (EWMH).
  void activate(xcb_window_t w) { ask_window_manager(w, "_NET_ACTIVE_WINDOW", 2); }  // a pager
  // _NET_WM_STATE_HIDDEN set or cleared on a window that stays mapped, as compositing window
  // managers leave minimised windows.
  void mark_hidden(xcb_window_t w) {
    xcb_atom_t hidden = atom("_NET_WM_STATE_HIDDEN");
    xcb_change_property(conn(), XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32,
                        1, &hidden);
    xcb_flush(conn());
  }
  void clear_hidden(xcb_window_t w) {
    xcb_delete_property(conn(), w, atom("_NET_WM_STATE"));
    xcb_flush(conn());
  }
  void configure(xcb_window_t w, uint16_t mask, std::vector<uint32_t> values) {
    xcb_configure_window(conn(), w, mask, values.data());
    xcb_flush(conn());
  }

  // Where a window's top-left inside pixel is on the root.
  std::pair<int32_t, int32_t> origin(xcb_window_t w) {
    Reply<xcb_translate_coordinates_reply_t> r(xcb_translate_coordinates_reply(
        conn(), xcb_translate_coordinates(conn(), w, root(), 0, 0), nullptr));
    return r ? std::pair<int32_t, int32_t>{r->dst_x, r->dst_y} : std::pair<int32_t, int32_t>{};
  }

 private:
  // A client message about a window, sent to the root where the window manager listens.
  void ask_window_manager(xcb_window_t w, const std::string& type, uint32_t value) {
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = w;
    e.type = atom(type);
    e.data.data32[0] = value;
    xcb_send_event(conn(), 0, root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&e));
    xcb_flush(conn());
  }

  std::unique_ptr<xcb_connection_t, XcbDeleter> conn_;
  xcb_screen_t* screen_ = nullptr;
  std::vector<xcb_window_t> mapped_;  // every window this client has mapped
};

// Xvfb of one screen ("WxHxD") with openbox running on it; extra arguments go to Xvfb. -noreset
// keeps what the tests set up (RandR monitors) when the last client leaves; -br paints the root
// black.
struct Desktop {
  Child server;
  Child wm;
  std::string display;

  // The desktop, or the reason it could not be had (a missing program is named).
  static std::optional<Desktop> start(const std::string& screen, std::string& why,
                                      bool with_wm = true,
                                      const std::vector<std::string>& extra = {}) {
    std::vector<std::string> tools = {"Xvfb"};
    if (with_wm) tools.push_back("openbox");
    if (auto tool = missing_tool(tools); !tool.empty()) {
      why = tool + " is not installed (needed to test X11 capture)";
      return std::nullopt;
    }
    std::vector<std::string> argv = {"Xvfb", "-displayfd", "3",   "-screen",  "0",
                                     screen, "-nolisten",  "tcp", "-noreset", "-br"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto child = Child::spawn(argv, {}, std::nullopt, 3);
    auto line = child ? child->read_line() : std::nullopt;
    if (!line || line->empty()) {
      why = "Xvfb did not start";
      return std::nullopt;
    }
    Desktop d{std::move(*child), Child(), ":" + *line};
    if (!with_wm) return d;
    auto wm = Child::spawn({"openbox", "--sm-disable"}, {"DISPLAY=" + d.display}, std::nullopt, 9);
    if (!wm) {
      why = "openbox did not start";
      return std::nullopt;
    }
    d.wm = std::move(*wm);
    // openbox announces itself before it has finished starting and drops map requests that come
    // meanwhile: ready is when a window mapped now gets managed.
    Client probe(d.display);
    bool ready =
        probe.ok() && wait_until([&] {
          xcb_window_t w = xcb_generate_id(probe.conn());
          xcb_create_window(probe.conn(), XCB_COPY_FROM_PARENT, w, probe.root(), 0, 0, 10, 10, 0,
                            XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
          probe.map(w);
          bool managed =
              wait_until([&] { return probe.managed(w); }, std::chrono::milliseconds(300));
          probe.destroy(w);
          return managed;
        });
    if (!ready) {
      why = "openbox did not manage windows";
      return std::nullopt;
    }
    return d;
  }
};

}  // namespace kelmo::testing::x11
