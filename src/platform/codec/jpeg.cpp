#include "platform/codec/jpeg.hpp"

#include <turbojpeg.h>

#include <limits>
#include <memory>
#include <string>

namespace kelmo::platform::codec {

namespace {

struct HandleDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
struct BufferDeleter {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

}  // namespace

Expected<std::vector<uint8_t>> encode_jpeg_rgb(std::span<const uint8_t> rgb, uint32_t width,
                                               uint32_t height, int quality) {
  constexpr uint32_t kMaxSide = std::numeric_limits<int>::max();
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide ||
      uint64_t(width) * 3 > kMaxSide)
    return unexpected("picture size not encodable");
  if (rgb.size() / 3 / width < height) return unexpected("too few pixel bytes for the picture");

  std::unique_ptr<void, HandleDeleter> handle(tjInitCompress());
  if (!handle) return unexpected(std::string(tjGetErrorStr2(nullptr)));
  unsigned char* raw = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(handle.get(), rgb.data(), int(width), int(width) * 3, int(height),
                             TJPF_RGB, &raw, &size, TJSAMP_420, quality, 0);
  std::unique_ptr<unsigned char, BufferDeleter> buffer(raw);
  if (rc != 0) return unexpected(std::string(tjGetErrorStr2(handle.get())));
  return std::vector<uint8_t>(buffer.get(), buffer.get() + size);
}

}  // namespace kelmo::platform::codec
