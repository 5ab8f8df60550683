// The X11 back-end: XCB on a connection of the capturer's own, so that X errors come back to the
// request that caused them and never reach Xlib's process-wide handler (which GTK owns and whose
// default exits).
//
// Screens are the active RandR monitors. A screen's id is its monitor's name atom ("DP-1"):
// atoms live as long as the X server, so the id stays the same for every capturer while that
// monitor exists, whatever the order of the list, and it names no other monitor after a change.
// The monitor list is read again with every frame, in the same round trip as the picture, so a
// capture follows the layout however it changes (monitors a client defines with SetMonitor come
// and go without any RandR event on some servers).
//
// Windows are the window manager's _NET_CLIENT_LIST, ids the client windows' ids. The client
// window itself is captured, not the frame the window manager puts around it: under Composite its
// pixmap holds exactly the client's content. Each frame names a fresh pixmap, so covered and
// partly off-screen windows come out whole and a resize is followed at once. Structure events are
// the truth about a window's life: a pixmap named once keeps its last picture after the window is
// destroyed, with no error.
//
// Frames are the server's 32-bit ZPixmap bytes as they come: blue, green, red, then a fourth byte
// that is undefined for depth 24 (not set to 255: nothing downstream reads it, and it would cost a
// pass over every frame).

#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/capture/backends.hpp"
#include "platform/capture/x11_image.hpp"
#include "platform/capture/x11_text.hpp"
#include "platform/capture/x11_xcb.hpp"

namespace kelmo::platform::capture {

namespace {

using namespace x11;
using Status = CaptureResult::Status;

constexpr uint32_t kIconicState = 3;  // ICCCM WM_STATE

enum Atom : size_t {
  kNetClientList,
  kNetWmName,
  kUtf8String,
  kCompoundText,
  kNetWmState,
  kNetWmStateHidden,
  kWmState,
  kAtomCount
};
const std::vector<std::string_view> kAtomNames = {
    "_NET_CLIENT_LIST", "_NET_WM_NAME",         "UTF8_STRING", "COMPOUND_TEXT",
    "_NET_WM_STATE",    "_NET_WM_STATE_HIDDEN", "WM_STATE"};

CaptureResult error(Status status, std::string message) {
  CaptureResult r;
  r.status = status;
  r.message = std::move(message);
  return r;
}

struct Rect {
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
  bool empty() const { return width <= 0 || height <= 0; }
};

Rect intersect(const Rect& a, const Rect& b) {
  int32_t x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  int32_t x1 = std::min(a.x + a.width, b.x + b.width);
  int32_t y1 = std::min(a.y + a.height, b.y + b.height);
  return {x0, y0, x1 - x0, y1 - y0};
}

struct Monitor {
  xcb_atom_t name = XCB_ATOM_NONE;
  Rect rect;
};

// The server-wide facts a capturer checks once.
struct Server {
  Connection conn;
  xcb_screen_t* screen = nullptr;
  bool shm = false;
  bool cursor = false;  // XFixes present and the pointer asked for
  std::vector<xcb_atom_t> atoms;
  std::string format_problem;  // why the server's pixels cannot be read as BGRX, or empty
};

bool has_extension(xcb_connection_t* c, xcb_extension_t* ext) {
  const auto* data = xcb_get_extension_data(c, ext);
  return data && data->present;
}

// What stops 32-bit ZPixmap pixels of this depth from being blue, green, red, X bytes; empty when
// nothing does.
std::string depth_problem(const xcb_setup_t* setup, uint8_t depth) {
  std::string what = "depth " + std::to_string(depth);
  if (depth != 24 && depth != 32) return "capture needs 24- or 32-bit colour, not " + what;
  auto formats = xcb_setup_pixmap_formats_iterator(setup);
  for (; formats.rem; xcb_format_next(&formats)) {
    if (formats.data->depth == depth) {
      if (formats.data->bits_per_pixel == 32 && formats.data->scanline_pad == 32) return {};
      return "capture needs 32 bits per pixel for " + what;
    }
  }
  return "the X server offers no pixel format for " + what;
}

std::string server_format_problem(const xcb_setup_t* setup, const xcb_screen_t* screen) {
  if (auto problem = depth_problem(setup, screen->root_depth); !problem.empty()) return problem;
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
    return "capture needs an X server that sends pixels least significant byte first";
  }
  auto depths = xcb_screen_allowed_depths_iterator(screen);
  for (; depths.rem; xcb_depth_next(&depths)) {
    auto visuals = xcb_depth_visuals_iterator(depths.data);
    for (; visuals.rem; xcb_visualtype_next(&visuals)) {
      const auto* v = visuals.data;
      if (v->visual_id != screen->root_visual) continue;
      bool bgr = v->red_mask == 0xFF0000 && v->green_mask == 0xFF00 && v->blue_mask == 0xFF;
      if (v->_class != XCB_VISUAL_CLASS_TRUE_COLOR || !bgr) {
        return "capture needs a TrueColor screen with 8 bits per colour";
      }
    }
  }
  return {};
}

std::optional<Server> connect(Kind kind, const CaptureOptions& options) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return std::nullopt;
  int screen_number = 0;
  Connection conn(xcb_connect(nullptr, &screen_number));
  if (!conn || xcb_connection_has_error(conn.get())) return std::nullopt;
  xcb_connection_t* c = conn.get();

  auto roots = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && roots.rem; ++i) xcb_screen_next(&roots);
  if (!roots.rem) return std::nullopt;

  xcb_extension_t* needed = kind == Kind::Screen ? &xcb_randr_id : &xcb_composite_id;
  for (auto* ext : {needed, &xcb_shm_id, &xcb_xfixes_id}) xcb_prefetch_extension_data(c, ext);
  if (!has_extension(c, needed)) return std::nullopt;

  // Versions are asked for together: monitors came with RandR 1.5, named pixmaps with Composite
  // 0.2; XFixes answers only clients that said which version they speak.
  std::optional<xcb_randr_query_version_cookie_t> randr;
  std::optional<xcb_composite_query_version_cookie_t> composite;
  std::optional<xcb_xfixes_query_version_cookie_t> xfixes;
  std::optional<xcb_shm_query_version_cookie_t> shm;
  if (kind == Kind::Screen) randr = xcb_randr_query_version(c, 1, 5);
  if (kind == Kind::Window) composite = xcb_composite_query_version(c, 0, 4);
  if (options.draw_cursor && has_extension(c, &xcb_xfixes_id)) {
    xfixes = xcb_xfixes_query_version(c, 5, 0);
  }
  if (has_extension(c, &xcb_shm_id)) shm = xcb_shm_query_version(c);

  Server server;
  if (randr) {
    auto r = reply(c, xcb_randr_query_version_reply, *randr);
    if (!r || (*r)->major_version < 1 || ((*r)->major_version == 1 && (*r)->minor_version < 5)) {
      return std::nullopt;
    }
  }
  if (composite) {
    auto r = reply(c, xcb_composite_query_version_reply, *composite);
    if (!r || ((*r)->major_version == 0 && (*r)->minor_version < 2)) return std::nullopt;
  }
  // Without XFixes the frames come without the pointer rather than not at all.
  if (xfixes) server.cursor = static_cast<bool>(reply(c, xcb_xfixes_query_version_reply, *xfixes));
  if (shm) server.shm = static_cast<bool>(reply(c, xcb_shm_query_version_reply, *shm));

  server.screen = roots.data;
  server.atoms = intern_atoms(c, kAtomNames);
  server.format_problem = server_format_problem(xcb_get_setup(c), server.screen);
  server.conn = std::move(conn);
  return server;
}

class X11Capturer final : public Capturer {
 public:
  X11Capturer(Kind kind, Server server)
      : kind_(kind),
        server_(std::move(server)),
        c_(server_.conn.get()),
        root_(server_.screen->root),
        reader_(c_, server_.shm) {}

  std::vector<Source> sources() override {
    if (xcb_connection_has_error(c_)) return {};
    return kind_ == Kind::Screen ? screen_sources() : window_sources();
  }

  bool select_source(uint64_t id) override {
    if (xcb_connection_has_error(c_)) return false;
    bool found = false;
    if (kind_ == Kind::Screen) {
      auto monitors = read_monitors();
      found = monitors && find_monitor(*monitors, id).has_value();
    } else {
      auto list = client_list();
      found = std::find(list.begin(), list.end(), id) != list.end();
      found = found && reply(c_, xcb_get_window_attributes_reply,
                             xcb_get_window_attributes(c_, static_cast<xcb_window_t>(id)));
    }
    if (!found) return false;
    selected_ = id;
    started_ = false;
    return true;
  }

  void start(FrameCallback callback) override {
    callback_ = std::move(callback);
    started_ = true;
    if (kind_ == Kind::Window && selected_) watch_window();
  }

  void capture_frame() override {
    if (!callback_ || !started_) return;
    callback_(next_frame());
  }

 private:
  CaptureResult next_frame() {
    if (xcb_connection_has_error(c_)) return lost();
    if (!selected_) return error(Status::ErrorPermanent, "no source was selected");
    if (!server_.format_problem.empty()) {
      return error(Status::ErrorPermanent, server_.format_problem);
    }
    // Also empties the queue of errors of unchecked requests (a pixmap freed, a segment detached).
    drain_events();
    CaptureResult r = kind_ == Kind::Screen ? screen_frame() : window_frame();
    if (r.status != Status::Success && xcb_connection_has_error(c_)) return lost();
    return r;
  }

  static CaptureResult lost() {
    return error(Status::ErrorPermanent, "the connection to the X server was lost");
  }

  CaptureResult delivered(Image image, const xcb_xfixes_get_cursor_image_reply_t* cursor,
                          int32_t origin_x, int32_t origin_y) {
    if (cursor) draw_cursor(image, *cursor, origin_x, origin_y);
    CaptureResult r;
    r.status = Status::Success;
    r.frame = Frame{image.width, image.height, image.stride, image.data, image.size};
    return r;
  }

  std::optional<xcb_xfixes_get_cursor_image_cookie_t> request_cursor() {
    if (!server_.cursor) return std::nullopt;
    return xcb_xfixes_get_cursor_image(c_);
  }
  Reply<xcb_xfixes_get_cursor_image_reply_t> read_cursor(
      std::optional<xcb_xfixes_get_cursor_image_cookie_t> cookie) {
    if (!cookie) return nullptr;
    auto r = reply(c_, xcb_xfixes_get_cursor_image_reply, *cookie);
    return r ? std::move(*r) : nullptr;
  }

  // ---- screens ----

  Expected<std::vector<Monitor>> monitors_of(xcb_randr_get_monitors_cookie_t cookie) {
    auto r = reply(c_, xcb_randr_get_monitors_reply, cookie);
    if (!r) return unexpected(r.error());
    std::vector<Monitor> monitors;
    auto it = xcb_randr_get_monitors_monitors_iterator(r->get());
    for (; it.rem; xcb_randr_monitor_info_next(&it)) {
      const auto* m = it.data;
      monitors.push_back({m->name, {m->x, m->y, m->width, m->height}});
    }
    return monitors;
  }
  Expected<std::vector<Monitor>> read_monitors() {
    return monitors_of(xcb_randr_get_monitors(c_, root_, 1));
  }
  static std::optional<Monitor> find_monitor(const std::vector<Monitor>& monitors, uint64_t id) {
    for (const auto& m : monitors) {
      if (m.name == id) return m;
    }
    return std::nullopt;
  }

  std::vector<Source> screen_sources() {
    auto monitors = read_monitors();
    if (!monitors) return {};
    std::vector<xcb_get_atom_name_cookie_t> names;
    for (const auto& m : *monitors) names.push_back(xcb_get_atom_name(c_, m.name));
    std::vector<Source> sources;
    for (size_t i = 0; i < monitors->size(); ++i) {
      auto name = reply(c_, xcb_get_atom_name_reply, names[i]);
      std::string title;
      if (name) {
        title.assign(xcb_get_atom_name_name(name->get()),
                     static_cast<size_t>(xcb_get_atom_name_name_length(name->get())));
      }
      sources.push_back({(*monitors)[i].name, valid_utf8(title)});
    }
    return sources;
  }

  CaptureResult screen_frame() {
    // The monitor list, the root's size, the picture where the monitor was last time and the
    // pointer go in one round trip; the picture is taken again only when the monitor moved.
    auto monitors_cookie = xcb_randr_get_monitors(c_, root_, 1);
    auto root_cookie = xcb_get_geometry(c_, root_);
    std::optional<Rect> guess = last_rect_;
    if (guess) reader_.request(root_, guess->x, guess->y, guess->width, guess->height);
    auto cursor_cookie = request_cursor();

    auto monitors = monitors_of(monitors_cookie);
    auto root = reply(c_, xcb_get_geometry_reply, root_cookie);
    std::optional<Expected<Image>> image;
    if (guess) image = reader_.finish();
    auto cursor = read_cursor(cursor_cookie);
    if (!monitors) return error(Status::ErrorTemporary, monitors.error());
    if (!root) return error(Status::ErrorTemporary, root.error());

    auto monitor = find_monitor(*monitors, selected_);
    if (!monitor) return error(Status::ErrorPermanent, "the screen is no longer there");
    Rect rect = intersect(monitor->rect, {0, 0, (*root)->width, (*root)->height});
    if (rect.empty()) {
      last_rect_.reset();
      return error(Status::ErrorTemporary, "the screen has no pixels on the desktop");
    }
    if (!guess || *guess != rect) {
      last_rect_ = rect;
      reader_.request(root_, rect.x, rect.y, rect.width, rect.height);
      image = reader_.finish();
    }
    if (!*image) return error(Status::ErrorTemporary, image->error());
    return delivered(**image, cursor.get(), rect.x, rect.y);
  }

  // ---- windows ----

  std::vector<uint64_t> client_list() {
    auto cookie = request_property(c_, root_, server_.atoms[kNetClientList]);
    auto p = read_property(c_, cookie);
    if (!p || !*p) return {};
    auto items = items32(**p);
    return {items.begin(), items.end()};
  }

  std::string title_of(const std::optional<Property>& net_name,
                       const std::optional<Property>& name) const {
    if (net_name && net_name->type == server_.atoms[kUtf8String] && net_name->format == 8) {
      return valid_utf8(net_name->bytes);
    }
    if (!name || name->format != 8) return {};
    if (name->type == server_.atoms[kUtf8String]) return valid_utf8(name->bytes);
    // STRING is ISO 8859-1, and so is COMPOUND_TEXT until its first escape sequence.
    return latin1_to_utf8(name->bytes);
  }

  std::vector<Source> window_sources() {
    auto list = client_list();
    struct Pending {
      xcb_get_property_cookie_t net_name, name;
    };
    std::vector<Pending> pending;
    for (auto id : list) {
      auto w = static_cast<xcb_window_t>(id);
      pending.push_back({request_property(c_, w, server_.atoms[kNetWmName]),
                         request_property(c_, w, XCB_ATOM_WM_NAME)});
    }
    std::vector<Source> sources;
    for (size_t i = 0; i < list.size(); ++i) {
      auto net_name = read_property(c_, pending[i].net_name);
      auto name = read_property(c_, pending[i].name);
      if (!net_name || !name) continue;  // gone since the list was read
      sources.push_back({list[i], title_of(*net_name, *name)});
    }
    return sources;
  }

  xcb_window_t window() const { return static_cast<xcb_window_t>(selected_); }

  void watch_window() {
    gone_ = false;
    window_problem_.clear();
    uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
    auto events = xcb_change_window_attributes_checked(c_, window(), XCB_CW_EVENT_MASK, &mask);
    auto redirect =
        xcb_composite_redirect_window_checked(c_, window(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    auto attributes = xcb_get_window_attributes(c_, window());
    auto watched = check(c_, events);
    auto redirected = check(c_, redirect);
    auto attrs = reply(c_, xcb_get_window_attributes_reply, attributes);
    // Any of these failing for a window that existed at select time means it is gone.
    if (!watched || !attrs) {
      gone_ = true;
      return;
    }
    if (!redirected) window_problem_ = "the window cannot be redirected: " + redirected.error();
    mapped_ = (*attrs)->map_state != XCB_MAP_STATE_UNMAPPED;
    read_window_state();
  }

  void read_window_state() {
    auto net = request_property(c_, window(), server_.atoms[kNetWmState]);
    auto wm = request_property(c_, window(), server_.atoms[kWmState]);
    auto net_state = read_property(c_, net);
    auto wm_state = read_property(c_, wm);
    hidden_ = false;
    if (net_state && *net_state) {
      auto states = items32(**net_state);
      hidden_ =
          std::find(states.begin(), states.end(), server_.atoms[kNetWmStateHidden]) != states.end();
    }
    if (wm_state && *wm_state) {
      auto state = items32(**wm_state);
      hidden_ = hidden_ || (!state.empty() && state[0] == kIconicState);
    }
  }

  void drain_events() {
    bool state_changed = false;
    while (Reply<xcb_generic_event_t> e{xcb_poll_for_event(c_)}) {
      switch (e->response_type & 0x7F) {
        case XCB_DESTROY_NOTIFY:
          if (reinterpret_cast<xcb_destroy_notify_event_t*>(e.get())->window == window()) {
            gone_ = true;
          }
          break;
        case XCB_UNMAP_NOTIFY:
          if (reinterpret_cast<xcb_unmap_notify_event_t*>(e.get())->window == window()) {
            mapped_ = false;
          }
          break;
        case XCB_MAP_NOTIFY:
          if (reinterpret_cast<xcb_map_notify_event_t*>(e.get())->window == window()) {
            mapped_ = true;
          }
          break;
        case XCB_PROPERTY_NOTIFY: {
          auto atom = reinterpret_cast<xcb_property_notify_event_t*>(e.get())->atom;
          if (atom == server_.atoms[kNetWmState] || atom == server_.atoms[kWmState]) {
            state_changed = true;
          }
          break;
        }
        default:  // errors of unchecked requests (freeing a pixmap) and other notifications
          break;
      }
    }
    if (state_changed && !gone_ && kind_ == Kind::Window) read_window_state();
  }

  CaptureResult window_frame() {
    if (gone_) return error(Status::ErrorPermanent, "the window was closed");
    if (!window_problem_.empty()) return error(Status::ErrorPermanent, window_problem_);
    if (!mapped_ || hidden_)
      return error(Status::ErrorTemporary, "the window is minimised or hidden");

    xcb_pixmap_t pixmap = xcb_generate_id(c_);
    auto named = xcb_composite_name_window_pixmap_checked(c_, window(), pixmap);
    auto window_cookie = xcb_get_geometry(c_, window());
    auto pixmap_cookie = xcb_get_geometry(c_, pixmap);
    auto cursor_cookie = request_cursor();
    std::optional<xcb_translate_coordinates_cookie_t> origin_cookie;
    if (cursor_cookie) origin_cookie = xcb_translate_coordinates(c_, window(), root_, 0, 0);

    xcb_generic_error_t* raw = nullptr;
    Reply<xcb_get_geometry_reply_t> window_geometry(
        xcb_get_geometry_reply(c_, window_cookie, &raw));
    Reply<xcb_generic_error_t> window_error(raw);
    auto pixmap_geometry = reply(c_, xcb_get_geometry_reply, pixmap_cookie);
    Reply<xcb_generic_error_t> name_error(xcb_request_check(c_, named));
    auto cursor = read_cursor(cursor_cookie);
    Reply<xcb_translate_coordinates_reply_t> origin;
    if (origin_cookie) {
      origin.reset(xcb_translate_coordinates_reply(c_, *origin_cookie, nullptr));
    }

    CaptureResult result;
    if (is_error(window_error.get(), XCB_WINDOW) || is_error(name_error.get(), XCB_WINDOW)) {
      // Destroyed before its DestroyNotify was read.
      gone_ = true;
      result = error(Status::ErrorPermanent, "the window was closed");
    } else if (!window_geometry) {
      result = error(Status::ErrorTemporary, failure_text(c_, window_error.get()));
    } else if (name_error || !pixmap_geometry) {
      // BadMatch: not viewable at this moment (being mapped, or its parent is unmapped).
      std::string why = name_error ? error_text(*name_error) : pixmap_geometry.error();
      result = error(Status::ErrorTemporary, "the window cannot be shown now: " + why);
    } else {
      result =
          window_picture(*window_geometry, **pixmap_geometry, pixmap, cursor.get(), origin.get());
    }
    // A named pixmap is ours until freed; the next frame names a fresh one.
    if (!name_error) xcb_free_pixmap(c_, pixmap);
    return result;
  }

  CaptureResult window_picture(const xcb_get_geometry_reply_t& window_geometry,
                               const xcb_get_geometry_reply_t& pixmap_geometry, xcb_pixmap_t pixmap,
                               const xcb_xfixes_get_cursor_image_reply_t* cursor,
                               const xcb_translate_coordinates_reply_t* origin) {
    std::string problem = depth_problem(xcb_get_setup(c_), pixmap_geometry.depth);
    if (!problem.empty()) return error(Status::ErrorPermanent, problem);
    // The pixmap includes the window's border; the frame is the inside.
    int32_t border = window_geometry.border_width;
    int32_t width = int32_t{pixmap_geometry.width} - 2 * border;
    int32_t height = int32_t{pixmap_geometry.height} - 2 * border;
    if (width <= 0 || height <= 0) return error(Status::ErrorTemporary, "the window has no pixels");

    reader_.request(pixmap, static_cast<int16_t>(border), static_cast<int16_t>(border),
                    static_cast<uint16_t>(width), static_cast<uint16_t>(height));
    auto image = reader_.finish();
    if (!image) return error(Status::ErrorTemporary, image.error());
    if (cursor && !origin) cursor = nullptr;
    return delivered(*image, cursor, origin ? origin->dst_x : 0, origin ? origin->dst_y : 0);
  }

  Kind kind_;
  Server server_;
  xcb_connection_t* c_;
  xcb_window_t root_;
  ImageReader reader_;
  FrameCallback callback_;
  uint64_t selected_ = 0;
  bool started_ = false;
  // Screens: the rectangle of the last picture.
  std::optional<Rect> last_rect_;
  // Windows: what the structure and property events said.
  bool gone_ = false;
  bool mapped_ = true;
  bool hidden_ = false;
  std::string window_problem_;
};

}  // namespace

std::unique_ptr<Capturer> create_x11_capturer(Kind kind, const CaptureOptions& options) {
  auto server = connect(kind, options);
  if (!server) return nullptr;
  return std::make_unique<X11Capturer>(kind, std::move(*server));
}

}  // namespace kelmo::platform::capture
