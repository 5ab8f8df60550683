#pragma once
// The Kelmo logo, drawn from its geometry: a violet-to-blue rounded square with a white arch.
// The geometry is laid out on a 256-unit canvas and scaled to any size.

#include <cstdint>
#include <vector>

namespace kelmo::icongen {

// Straight (not premultiplied) 8-bit RGBA pixels, rows top to bottom, no padding.
struct Rgba {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
};

// The logo at size × size pixels, anti-aliased by supersampling. Deterministic: the same size
// gives the same pixels on every run.
Rgba draw_logo(std::uint32_t size);

}  // namespace kelmo::icongen
