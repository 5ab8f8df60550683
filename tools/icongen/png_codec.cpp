/*
 * Converts between RGBA buffers and PNG bytes in memory through libpng's png_image structure. Both
 * directions start from a blank structure, attach a guard that releases libpng's state on any
 * return, and use two libpng calls.
 */
#include "icongen/png_codec.hpp"

#include <png.h>

#include <memory>

namespace kelmo::icongen {
namespace {

struct ImageGuard {
  png_image* image;
  ~ImageGuard() { png_image_free(image); }
};

png_image blank_image() {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  return image;
}

}  // namespace

std::vector<std::uint8_t> encode_png(const Rgba& image, std::string* error) {
  // Zero width needs its own test, since an empty buffer would match a zero-sized image.
  if (image.pixels.size() != std::size_t{image.width} * image.height * 4 || image.width == 0) {
    if (error) *error = "pixel buffer does not match the image size";
    return {};
  }
  png_image info = blank_image();
  ImageGuard guard{&info};
  info.width = image.width;
  info.height = image.height;
  info.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed, which the second call then fills.
  if (!png_image_write_to_memory(&info, nullptr, &size, 0, image.pixels.data(), 0, nullptr)) {
    if (error) *error = info.message;
    return {};
  }
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&info, out.data(), &size, 0, image.pixels.data(), 0, nullptr)) {
    if (error) *error = info.message;
    return {};
  }
  out.resize(size);
  return out;
}

std::optional<Rgba> decode_png(std::span<const std::uint8_t> bytes) {
  png_image info = blank_image();
  ImageGuard guard{&info};
  if (!png_image_begin_read_from_memory(&info, bytes.data(), bytes.size())) return std::nullopt;
  // Set between the two calls: the first stores the file's own format, and this one requests
  // conversion and makes PNG_IMAGE_SIZE count four bytes per pixel, so 32 x 32 gives 4096.
  info.format = PNG_FORMAT_RGBA;
  Rgba out{info.width, info.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(info))};
  if (!png_image_finish_read(&info, nullptr, out.pixels.data(), 0, nullptr)) return std::nullopt;
  return out;
}

}  // namespace kelmo::icongen
