#pragma once
// The pure parts of the PipeWire stream: which pixel formats we take, the crop region a
// compositor attaches to a buffer, and the copy of one buffer into a BGRA frame.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kelmo::platform::capture::portal {

// The byte order of one 32-bit pixel in a stream buffer.
enum class PixelLayout { Bgrx, Bgra, Rgbx, Rgba };

// The SPA video formats we offer, most wanted first (the BGR ones need no channel swap).
const std::vector<uint32_t>& offered_video_formats();

// The layout of a negotiated SPA video format, or none for a format we cannot take.
std::optional<PixelLayout> layout_of(uint32_t spa_video_format);

struct Rect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const Rect&) const = default;
};

// The part of a width × height buffer to show: the crop region cut to the buffer, the whole
// buffer when there is no region or it is empty, or an empty rectangle when the region lies
// wholly outside.
Rect visible_rect(int32_t width, int32_t height, const std::optional<Rect>& crop);

// One mapped buffer as the stream hands it over.
struct BufferView {
  const uint8_t* data = nullptr;
  size_t size = 0;     // bytes at data
  int32_t stride = 0;  // bytes per row
  int32_t width = 0;   // of the negotiated format
  int32_t height = 0;
};

// Copies `rect` of the buffer into `out` as tightly packed BGRA rows (opaque where the source
// has no alpha). False, leaving `out` unchanged, when the rectangle is empty or the buffer holds
// fewer bytes than its rows need.
bool copy_to_bgra(const BufferView& buffer, PixelLayout layout, const Rect& rect,
                  std::vector<uint8_t>& out);

}  // namespace kelmo::platform::capture::portal
