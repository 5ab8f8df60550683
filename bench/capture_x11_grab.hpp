#pragma once
// The bare MIT-SHM grab that capture paths are measured against: a connection, one shared segment
// and one xcb_shm_get_image of a rectangle of the root per frame, nothing else.

#include <cstdint>
#include <memory>
#include <string>

namespace capture_bench {

class BareShmGrab {
 public:
  // A grab of (x, y, width, height) of display's first root, or null with why set.
  static std::unique_ptr<BareShmGrab> open(const std::string& display, int16_t x, int16_t y,
                                           uint16_t width, uint16_t height, std::string& why);
  ~BareShmGrab();

  // The pixels of one grab (BGRX rows of width × 4 bytes), or null when the request failed.
  const uint8_t* grab();

  uint16_t width() const { return width_; }
  uint16_t height() const { return height_; }

 private:
  struct impl;
  explicit BareShmGrab(std::unique_ptr<impl> m);
  std::unique_ptr<impl> m_impl;
  uint16_t width_ = 0, height_ = 0;
};

}  // namespace capture_bench
