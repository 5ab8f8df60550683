#pragma once
// JPEG encoding of 8-bit RGB pictures (libjpeg-turbo). Pure; any thread.

#include <cstdint>
#include <span>
#include <vector>

#include "platform/result.hpp"

namespace kelmo::platform::codec {

// width × height pixels, three bytes each (red, green, blue), rows top to bottom without padding.
// Chroma is subsampled 4:2:0, the usual choice for small photographic pictures. The error is
// libjpeg-turbo's text.
Expected<std::vector<uint8_t>> encode_jpeg_rgb(std::span<const uint8_t> rgb, uint32_t width,
                                               uint32_t height, int quality);

}  // namespace kelmo::platform::codec
