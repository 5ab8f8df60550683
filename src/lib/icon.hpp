#pragma once
// The default window icon: the 32 × 32 image of the icon set, embedded at build time from
// icons/32x32.png. The window and the tray show it.

#include <cstdint>
#include <span>

namespace kelmo_lib {

// A borrowed, read-only image: 8-bit RGBA, straight alpha, rows top to bottom without padding.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const unsigned char> rgba;  // width * height * 4 bytes
};

// The embedded 32 × 32 icon (4,096 bytes), valid for the life of the process. Any thread.
Image default_window_icon();

}  // namespace kelmo_lib
