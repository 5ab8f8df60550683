/*
 * Loads whole files, replaces files on disk and prints bytes as C++ source, reporting I/O failures
 * through return values and leaving messages to the caller.
 */
#pragma once
// File and C++-source helpers shared by the build-time generators.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelmo::tools {

inline std::optional<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline bool write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The flush comes before the check because buffered bytes may fail only on reaching the disk,
  // and the stream's destructor would not report that.
  return static_cast<bool>(out.flush());
}

inline bool write_file(const std::filesystem::path& path, const std::string& text) {
  return write_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The body of a C++ array initialiser: "\n    0x12, 0x34, ..." with 16 bytes a line.
inline std::string cxx_byte_list(std::span<const std::uint8_t> bytes) {
  std::string out;
  char hex[8];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(hex, sizeof hex, "0x%02x,", bytes[i]);
    // Indexes 0, 16, 32 and so on open a new line, so 17 bytes take two lines; empty input gives
    // an empty string.
    out += (i % 16 == 0) ? "\n    " : " ";
    out += hex;
  }
  return out;
}

}  // namespace kelmo::tools
