#pragma once
// Pixels of the X11 capturer: rectangles of windows, pixmaps and the root read as 32-bit ZPixmap
// images (blue, green, red, X in memory), through a MIT-SHM segment when the server shares memory
// with us and with plain GetImage otherwise (a remote display); and the XFixes cursor drawn in.

#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdint>

#include "platform/capture/x11_xcb.hpp"

namespace kelmo::platform::capture::x11 {

struct Image {
  uint8_t* data = nullptr;
  size_t size = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
};

// One reader per connection; the image it gives stays valid until its next request.
class ImageReader {
 public:
  // use_shm: try MIT-SHM first (the server has the extension).
  ImageReader(xcb_connection_t* c, bool use_shm);
  ~ImageReader();
  ImageReader(const ImageReader&) = delete;
  ImageReader& operator=(const ImageReader&) = delete;

  // Sends the request for a rectangle of a drawable of 24 or 32 bits depth; finish() reads it.
  // The request shares a round trip with whatever else is sent before finish().
  void request(xcb_drawable_t drawable, int16_t x, int16_t y, uint16_t width, uint16_t height);
  Expected<Image> finish();

  bool uses_shm() const { return shm_; }

 private:
  bool reserve(size_t bytes);
  void release_segment();

  xcb_connection_t* c_;
  bool shm_;
  // The attached segment, grown when a larger picture comes (a window was enlarged).
  xcb_shm_seg_t seg_ = 0;
  uint8_t* mem_ = nullptr;
  size_t capacity_ = 0;
  // The request in flight.
  bool pending_shm_ = false;
  uint16_t width_ = 0;
  uint16_t height_ = 0;
  xcb_shm_get_image_cookie_t shm_cookie_{};
  xcb_get_image_cookie_t plain_cookie_{};
  Reply<xcb_get_image_reply_t> plain_;
};

// Draws the cursor (premultiplied ARGB, position of its hotspot in root coordinates) into an image
// whose top-left pixel is at (origin_x, origin_y) of the root; only the overlapping part is drawn.
void draw_cursor(Image& image, const xcb_xfixes_get_cursor_image_reply_t& cursor, int32_t origin_x,
                 int32_t origin_y);

}  // namespace kelmo::platform::capture::x11
