#pragma once
// PNG encoding and decoding of straight 8-bit RGBA images (libpng's simplified API).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "icongen/logo.hpp"

namespace kelmo::icongen {

// An 8-bit RGBA, non-interlaced PNG. Empty on failure, with the reason in *error when given.
std::vector<std::uint8_t> encode_png(const Rgba& image, std::string* error = nullptr);

// Any PNG, converted to straight 8-bit RGBA; nothing when the bytes are not a PNG.
std::optional<Rgba> decode_png(std::span<const std::uint8_t> bytes);

}  // namespace kelmo::icongen
