#pragma once
// The committed icon files: which file holds the logo at which sizes.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelmo::icongen {

struct PngFile {
  std::string_view path;  // relative to the source root
  std::uint32_t size;
};
inline constexpr std::array<PngFile, 5> kPngFiles = {{
    {"dist/icon.png", 256},
    {"icons/32x32.png", 32},
    {"icons/128x128.png", 128},
    {"icons/128x128@2x.png", 256},
    {"icons/icon.png", 512},
}};

inline constexpr std::string_view kIcoPath = "icons/icon.ico";
inline constexpr std::array<std::uint32_t, 6> kIcoSizes = {16, 24, 32, 48, 64, 256};

struct IcnsType {
  std::string_view type;  // four characters
  std::uint32_t size;
};
inline constexpr std::string_view kIcnsPath = "icons/icon.icns";
inline constexpr std::array<IcnsType, 10> kIcnsTypes = {{
    {"icp4", 16},
    {"icp5", 32},
    {"icp6", 64},
    {"ic07", 128},
    {"ic08", 256},
    {"ic09", 512},
    {"ic11", 32},
    {"ic12", 64},
    {"ic13", 256},
    {"ic14", 512},
}};

struct GeneratedFile {
  std::string path;  // relative to the source root
  std::vector<std::uint8_t> bytes;
};
// Every committed icon file, freshly drawn. Empty if a PNG could not be encoded.
std::vector<GeneratedFile> build_icon_set();

}  // namespace kelmo::icongen
