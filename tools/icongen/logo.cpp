#include "icongen/logo.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace kelmo::icongen {
namespace {

// Design canvas, in units of the 256-pixel icon.
constexpr double kCanvas = 256.0;
constexpr double kCornerRadius = 60.0;

// The arch: outer shape = semicircle over a rectangle, hole = smaller semicircle over a
// rectangle open at the bottom. Columns 72..183, rows 64..191; legs 32 wide, opening 48,
// crown 36 thick at the centre line (64..100).
constexpr double kArchLeft = 72.0, kArchRight = 184.0, kArchBottom = 192.0;
constexpr double kOuterCx = 128.0, kOuterCy = 120.0, kOuterR = 56.0;
constexpr double kHoleLeft = 104.0, kHoleRight = 152.0;
constexpr double kHoleCx = 128.0, kHoleCy = 124.0, kHoleR = 24.0;

struct Colour {
  double r, g, b;
};
// Gradient stops along the top-left → bottom-right diagonal.
constexpr std::array<Colour, 3> kStops = {{{0x85, 0x7D, 0xFF}, {0x6D, 0x84, 0xFF}, {0x55, 0x8A, 0xFF}}};
constexpr Colour kWhite = {255, 255, 255};

double sq(double v) { return v * v; }

bool in_rounded_square(double x, double y) {
  if (x < 0 || y < 0 || x >= kCanvas || y >= kCanvas) return false;
  const double cx = std::clamp(x, kCornerRadius, kCanvas - kCornerRadius);
  const double cy = std::clamp(y, kCornerRadius, kCanvas - kCornerRadius);
  return sq(x - cx) + sq(y - cy) <= sq(kCornerRadius);
}

bool in_arch(double x, double y) {
  const bool outer = y < kArchBottom && x >= kArchLeft && x < kArchRight &&
                     (y >= kOuterCy || sq(x - kOuterCx) + sq(y - kOuterCy) <= sq(kOuterR));
  if (!outer) return false;
  const bool hole =
      x >= kHoleLeft && x < kHoleRight && (y >= kHoleCy || sq(x - kHoleCx) + sq(y - kHoleCy) < sq(kHoleR));
  return !hole;
}

Colour gradient(double x, double y) {
  const double t = std::clamp((x + y) / (2 * kCanvas), 0.0, 1.0);
  const double s = t < 0.5 ? t * 2 : (t - 0.5) * 2;
  const Colour& a = t < 0.5 ? kStops[0] : kStops[1];
  const Colour& b = t < 0.5 ? kStops[1] : kStops[2];
  return {a.r + (b.r - a.r) * s, a.g + (b.g - a.g) * s, a.b + (b.b - a.b) * s};
}

std::uint8_t to_byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

Rgba draw_logo(std::uint32_t size) {
  Rgba out{size, size, std::vector<std::uint8_t>(std::size_t{size} * size * 4, 0)};
  if (size == 0) return out;
  // Samples per pixel along each axis: enough that small icons get smooth edges and large ones
  // still draw quickly.
  const std::uint32_t k = std::clamp<std::uint32_t>(2048 / size, 8, 16);
  const double unit = kCanvas / size;
  for (std::uint32_t py = 0; py < size; ++py) {
    for (std::uint32_t px = 0; px < size; ++px) {
      Colour sum{0, 0, 0};
      std::uint32_t covered = 0;
      for (std::uint32_t sy = 0; sy < k; ++sy) {
        const double y = (py + (sy + 0.5) / k) * unit;
        for (std::uint32_t sx = 0; sx < k; ++sx) {
          const double x = (px + (sx + 0.5) / k) * unit;
          if (!in_rounded_square(x, y)) continue;
          const Colour c = in_arch(x, y) ? kWhite : gradient(x, y);
          sum.r += c.r;
          sum.g += c.g;
          sum.b += c.b;
          ++covered;
        }
      }
      if (covered == 0) continue;  // fully transparent: stays 0,0,0,0
      std::uint8_t* p = &out.pixels[(std::size_t{py} * size + px) * 4];
      p[0] = to_byte(sum.r / covered);
      p[1] = to_byte(sum.g / covered);
      p[2] = to_byte(sum.b / covered);
      p[3] = to_byte(255.0 * covered / (k * k));
    }
  }
  return out;
}

}  // namespace kelmo::icongen
