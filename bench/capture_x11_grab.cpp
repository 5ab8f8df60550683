/*
 * Has the X server copy a rectangle of the root window into a System V segment mapped by both
 * sides. open() sets up connection and segment once, and its early returns leave cleanup to impl's
 * destructor. Each grab() overwrites the same memory, so its pixels last until the next grab or
 * destruction.
 */
#include "capture_x11_grab.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdlib>

namespace capture_bench {

struct BareShmGrab::impl {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  xcb_shm_seg_t seg = 0;
  uint8_t* mem = nullptr;
  int16_t x = 0, y = 0;
  ~impl() {
    if (mem) shmdt(mem);
    if (c) xcb_disconnect(c);
  }
};

BareShmGrab::BareShmGrab(std::unique_ptr<impl> m) : m_impl(std::move(m)) {}
BareShmGrab::~BareShmGrab() = default;

std::unique_ptr<BareShmGrab> BareShmGrab::open(const std::string& display, int16_t x, int16_t y,
                                               uint16_t width, uint16_t height, std::string& why) {
  auto m = std::make_unique<impl>();
  m->c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(m->c)) {
    why = "cannot connect to " + display;
    return nullptr;
  }
  m->root = xcb_setup_roots_iterator(xcb_get_setup(m->c)).data->root;
  m->x = x, m->y = y;
  // Widening to size_t first avoids int overflow; 2560×1440 needs 14,745,600 bytes.
  int id = shmget(IPC_PRIVATE, size_t{width} * height * 4, IPC_CREAT | 0600);
  if (id < 0) {
    why = "shmget failed";
    return nullptr;
  }
  m->mem = static_cast<uint8_t*>(shmat(id, nullptr, 0));
  m->seg = xcb_generate_id(m->c);
  xcb_generic_error_t* error = xcb_request_check(m->c, xcb_shm_attach_checked(m->c, m->seg, id, 0));
  // Removal comes after the checked attach has been answered: the segment then lives until its
  // last detach, even if the process dies.
  shmctl(id, IPC_RMID, nullptr);
  if (error || m->mem == reinterpret_cast<uint8_t*>(-1)) {
    std::free(error);
    // shmat reports failure as -1, which the destructor's null test would pass to shmdt.
    if (m->mem == reinterpret_cast<uint8_t*>(-1)) m->mem = nullptr;
    why = "the X server did not attach the segment";
    return nullptr;
  }
  std::unique_ptr<BareShmGrab> grab(new BareShmGrab(std::move(m)));
  grab->width_ = width, grab->height_ = height;
  return grab;
}

const uint8_t* BareShmGrab::grab() {
  auto& m = *m_impl;
  auto cookie = xcb_shm_get_image(m.c, m.root, m.x, m.y, width_, height_, ~0u,
                                  XCB_IMAGE_FORMAT_Z_PIXMAP, m.seg, 0);
  xcb_generic_error_t* error = nullptr;
  // Blocks until the server has finished writing the segment.
  auto* reply = xcb_shm_get_image_reply(m.c, cookie, &error);
  bool ok = reply != nullptr;
  std::free(reply);
  std::free(error);
  return ok ? m.mem : nullptr;
}

}  // namespace capture_bench
