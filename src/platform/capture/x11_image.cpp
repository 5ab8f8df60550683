#include "platform/capture/x11_image.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>

namespace kelmo::platform::capture::x11 {

namespace {
constexpr uint32_t kAllPlanes = ~0u;
}

ImageReader::ImageReader(xcb_connection_t* c, bool use_shm) : c_(c), shm_(use_shm) {}

ImageReader::~ImageReader() { release_segment(); }

void ImageReader::release_segment() {
  if (!mem_) return;
  if (!xcb_connection_has_error(c_)) xcb_shm_detach(c_, seg_);
  shmdt(mem_);
  mem_ = nullptr;
  capacity_ = 0;
}

bool ImageReader::reserve(size_t bytes) {
  if (bytes <= capacity_) return true;
  release_segment();
  int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return false;
  void* mem = shmat(id, nullptr, 0);
  if (mem == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return false;
  }
  xcb_shm_seg_t seg = xcb_generate_id(c_);
  bool attached = static_cast<bool>(check(c_, xcb_shm_attach_checked(c_, seg, id, 0)));
  // Marked for removal at once: it goes when both sides have detached, even if we crash.
  shmctl(id, IPC_RMID, nullptr);
  if (!attached) {
    shmdt(mem);
    return false;
  }
  seg_ = seg;
  mem_ = static_cast<uint8_t*>(mem);
  capacity_ = bytes;
  return true;
}

void ImageReader::request(xcb_drawable_t drawable, int16_t x, int16_t y, uint16_t width,
                          uint16_t height) {
  width_ = width;
  height_ = height;
  plain_.reset();
  // A server that cannot attach our memory (another machine) is read with GetImage from then on.
  if (shm_ && !reserve(size_t{width} * height * 4)) shm_ = false;
  pending_shm_ = shm_;
  if (shm_) {
    shm_cookie_ = xcb_shm_get_image(c_, drawable, x, y, width, height, kAllPlanes,
                                    XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0);
  } else {
    plain_cookie_ =
        xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, width, height, kAllPlanes);
  }
}

Expected<Image> ImageReader::finish() {
  Image image{nullptr, 0, width_, height_, int32_t{width_} * 4};
  size_t needed = size_t(image.stride) * height_;
  if (pending_shm_) {
    auto r = reply(c_, xcb_shm_get_image_reply, shm_cookie_);
    if (!r) return unexpected(r.error());
    if ((*r)->size < needed) return unexpected("the X server sent a short image");
    image.data = mem_;
    image.size = needed;
  } else {
    auto r = reply(c_, xcb_get_image_reply, plain_cookie_);
    if (!r) return unexpected(r.error());
    if (size_t(xcb_get_image_data_length(r->get())) < needed) {
      return unexpected("the X server sent a short image");
    }
    plain_ = std::move(*r);
    image.data = xcb_get_image_data(plain_.get());
    image.size = needed;
  }
  return image;
}

void draw_cursor(Image& image, const xcb_xfixes_get_cursor_image_reply_t& cursor, int32_t origin_x,
                 int32_t origin_y) {
  const uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(&cursor);
  auto count = xcb_xfixes_get_cursor_image_cursor_image_length(&cursor);
  if (count < 0 || size_t(count) < size_t{cursor.width} * cursor.height) return;
  int32_t left = int32_t{cursor.x} - cursor.xhot - origin_x;
  int32_t top = int32_t{cursor.y} - cursor.yhot - origin_y;
  int32_t x0 = std::max(0, left), x1 = std::min(image.width, left + int32_t{cursor.width});
  int32_t y0 = std::max(0, top), y1 = std::min(image.height, top + int32_t{cursor.height});
  for (int32_t y = y0; y < y1; ++y) {
    const uint32_t* src = pixels + size_t(y - top) * cursor.width;
    uint8_t* row = image.data + size_t(y) * image.stride;
    for (int32_t x = x0; x < x1; ++x) {
      uint32_t s = src[x - left];
      uint32_t alpha = s >> 24;
      if (alpha == 0) continue;
      uint8_t* d = row + size_t(x) * 4;
      // Premultiplied "over": result = source + destination × (1 − source alpha).
      for (int k = 0; k < 3; ++k) {
        uint32_t sc = (s >> (8 * k)) & 0xFF;
        d[k] =
            static_cast<uint8_t>(std::min<uint32_t>(255, sc + (d[k] * (255 - alpha) + 127) / 255));
      }
    }
  }
}

}  // namespace kelmo::platform::capture::x11
