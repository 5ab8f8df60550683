/*
 * Wraps finished PNG data in two icon container formats, assembling each in a byte vector.
 * Integers are split by shifting, so the output does not depend on the host's byte order. ICO puts
 * a little-endian directory with absolute offsets ahead of the images, while ICNS prefixes each
 * image with its type and a big-endian length.
 */
#include "icongen/icon_containers.hpp"

namespace kelmo::icongen {
namespace {

void put_le16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(v & 0xff);
  out.push_back((v >> 8) & 0xff);
}
void put_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put_le16(out, v & 0xffff);
  put_le16(out, v >> 16);
}
void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back((v >> shift) & 0xff);
}

}  // namespace

std::vector<std::uint8_t> encode_ico(std::span<const IcoEntry> entries) {
  constexpr std::uint32_t kDirSize = 6, kEntrySize = 16;
  std::vector<std::uint8_t> out;
  put_le16(out, 0);  // reserved
  put_le16(out, 1);  // type: icon
  put_le16(out, static_cast<std::uint32_t>(entries.size()));
  // Image data starts right after the directory: two entries give 6 + 16 * 2 = 38, and a 100-byte
  // first PNG puts the second at 138.
  std::uint32_t offset = kDirSize + kEntrySize * static_cast<std::uint32_t>(entries.size());
  for (const IcoEntry& e : entries) {
    const std::uint8_t dim = e.size >= 256 ? 0 : static_cast<std::uint8_t>(e.size);  // 0 means 256
    out.push_back(dim);
    out.push_back(dim);
    out.push_back(0);   // no palette
    out.push_back(0);   // reserved
    put_le16(out, 1);   // colour planes
    put_le16(out, 32);  // bits per pixel
    put_le32(out, static_cast<std::uint32_t>(e.png.size()));
    put_le32(out, offset);
    offset += static_cast<std::uint32_t>(e.png.size());
  }
  // Must follow the same order as the directory loop, whose offsets assume it.
  for (const IcoEntry& e : entries) out.insert(out.end(), e.png.begin(), e.png.end());
  return out;
}

std::vector<std::uint8_t> encode_icns(std::span<const IcnsEntry> entries) {
  std::vector<std::uint8_t> out = {'i', 'c', 'n', 's', 0, 0, 0, 0};
  for (const IcnsEntry& e : entries) {
    out.insert(out.end(), e.type.begin(), e.type.end());
    // The length includes the element's own 8-byte header, so a 100-byte PNG is recorded as 108.
    put_be32(out, static_cast<std::uint32_t>(e.png.size() + 8));
    out.insert(out.end(), e.png.begin(), e.png.end());
  }
  const auto total = static_cast<std::uint32_t>(out.size());
  // The total is known only now, so it replaces the four zero bytes after the magic.
  for (int i = 0; i < 4; ++i) out[4 + i] = (total >> (24 - 8 * i)) & 0xff;
  return out;
}

}  // namespace kelmo::icongen
