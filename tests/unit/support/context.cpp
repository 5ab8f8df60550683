/*
 * Reads files below KELMO_SOURCE_DIR as raw bytes and decodes Base64 strictly, with an empty
 * optional for failure.
 */
#include "support/context.hpp"

#include <fstream>
#include <iterator>

namespace kelmo::testing {

std::optional<std::vector<std::uint8_t>> read_source_file(const std::string& relative) {
  std::ifstream in(std::string(KELMO_SOURCE_DIR) + "/" + relative, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::optional<std::vector<std::uint8_t>> base64_decode(const std::string& text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Empty text passes this check and decodes to an empty vector, not to a failure.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t acc = 0;
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      std::uint32_t v = 0;
      // Padding is accepted only as the third or fourth character of the last group; elsewhere '='
      // fails the alphabet lookup.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++pad;
      } else {
        if (pad) return std::nullopt;
        const auto pos = kAlphabet.find(c);
        if (pos == std::string::npos) return std::nullopt;
        v = static_cast<std::uint32_t>(pos);
      }
      acc = (acc << 6) | v;
    }
    out.push_back((acc >> 16) & 0xff);
    // Padding shortens the group's three bytes: "TWE=" has one pad and gives 0x4d 0x61.
    if (pad < 2) out.push_back((acc >> 8) & 0xff);
    if (pad < 1) out.push_back(acc & 0xff);
  }
  return out;
}

}  // namespace kelmo::testing
