#pragma once
// Icon container files with PNG entries: Windows .ico and Apple .icns.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace kelmo::icongen {

struct IcoEntry {
  std::uint32_t size;             // 1..256 pixels, square
  std::vector<std::uint8_t> png;  // the entry's PNG file
};
// ICONDIR + ICONDIRENTRYs + the PNGs, in the given order.
std::vector<std::uint8_t> encode_ico(std::span<const IcoEntry> entries);

struct IcnsEntry {
  std::array<char, 4> type;  // OSType such as "ic07"
  std::vector<std::uint8_t> png;
};
// "icns" header + one element per entry, in the given order.
std::vector<std::uint8_t> encode_icns(std::span<const IcnsEntry> entries);

}  // namespace kelmo::icongen
