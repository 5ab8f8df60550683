/*
 * Turns one buffer of the PipeWire stream into a packed BGRA picture: the negotiated format gives
 * a byte order, the crop region is cut to the buffer, and the rectangle left over is copied row by
 * row. The copy checks rectangle, stride and size itself, so it does not depend on the crop step
 * having run. No state is kept besides the constant format table.
 */
#include "platform/capture/portal_frames.hpp"

#include <spa/param/video/raw.h>

#include <algorithm>
#include <cstring>

namespace kelmo::platform::capture::portal {

const std::vector<uint32_t>& offered_video_formats() {
  static const std::vector<uint32_t> formats = {SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                                                SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA};
  return formats;
}

std::optional<PixelLayout> layout_of(uint32_t spa_video_format) {
  switch (spa_video_format) {
    case SPA_VIDEO_FORMAT_BGRx:
      return PixelLayout::Bgrx;
    case SPA_VIDEO_FORMAT_BGRA:
      return PixelLayout::Bgra;
    case SPA_VIDEO_FORMAT_RGBx:
      return PixelLayout::Rgbx;
    case SPA_VIDEO_FORMAT_RGBA:
      return PixelLayout::Rgba;
    default:
      return std::nullopt;
  }
}

Rect visible_rect(int32_t width, int32_t height, const std::optional<Rect>& crop) {
  const Rect whole{0, 0, std::max(width, 0), std::max(height, 0)};
  if (!crop || crop->width <= 0 || crop->height <= 0) return whole;
  // 64-bit so that a hostile region cannot overflow the sums.
  const int64_t x0 = std::clamp<int64_t>(crop->x, 0, whole.width);
  const int64_t y0 = std::clamp<int64_t>(crop->y, 0, whole.height);
  const int64_t x1 = std::clamp<int64_t>(int64_t{crop->x} + crop->width, 0, whole.width);
  const int64_t y1 = std::clamp<int64_t>(int64_t{crop->y} + crop->height, 0, whole.height);
  // A region at x 1900, 100 wide, in a 1920 buffer gives x0 1900 and x1 1920, so 20 columns
  // remain. One starting at 1920 gives x0 = x1 and is empty.
  if (x1 <= x0 || y1 <= y0) return Rect{};
  return Rect{static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1 - x0),
              static_cast<int32_t>(y1 - y0)};
}

bool copy_to_bgra(const BufferView& buffer, PixelLayout layout, const Rect& rect,
                  std::vector<uint8_t>& out) {
  if (!buffer.data || rect.width <= 0 || rect.height <= 0 || rect.x < 0 || rect.y < 0) return false;
  if (int64_t{rect.x} + rect.width > buffer.width || int64_t{rect.y} + rect.height > buffer.height)
    return false;
  const uint64_t row_bytes = uint64_t(rect.width) * 4;
  if (buffer.stride <= 0 || uint64_t(buffer.stride) < (uint64_t(rect.x) * 4 + row_bytes))
    return false;
  // The last row counts only up to the rectangle's right edge, as its padding may be absent.
  // Stride 32, x 1, y 2, size 4 × 3: 4 * 32 + 4 + 16 = 148 bytes.
  const uint64_t last = (uint64_t(rect.y) + rect.height - 1) * uint64_t(buffer.stride) +
                        uint64_t(rect.x) * 4 + row_bytes;
  if (last > buffer.size) return false;

  // Resized only after the checks, which keeps `out` as it was on false.
  out.resize(row_bytes * rect.height);
  const bool swap = layout == PixelLayout::Rgbx || layout == PixelLayout::Rgba;
  const bool opaque = layout == PixelLayout::Bgrx || layout == PixelLayout::Rgbx;
  for (int32_t row = 0; row < rect.height; ++row) {
    const uint8_t* src =
        buffer.data + (uint64_t(rect.y) + row) * uint64_t(buffer.stride) + uint64_t(rect.x) * 4;
    uint8_t* dst = out.data() + uint64_t(row) * row_bytes;
    if (!swap && !opaque) {
      std::memcpy(dst, src, row_bytes);
      continue;
    }
    for (int32_t col = 0; col < rect.width; ++col, src += 4, dst += 4) {
      dst[0] = swap ? src[2] : src[0];
      dst[1] = src[1];
      dst[2] = swap ? src[0] : src[2];
      // The fourth byte of an x format has no defined value.
      dst[3] = opaque ? 0xff : src[3];
    }
  }
  return true;
}

}  // namespace kelmo::platform::capture::portal
