// VP9 RTP descriptors get the layer indices libwebrtc requires in non-flexible mode.
#include <gtest/gtest.h>

#include <vector>

#include "platform/media/vp9_payload.hpp"

namespace {

using kelmo::platform::media::add_vp9_layer_indices;

// Puts the fixed 12-byte RTP header before the payload. `first` carries version and flags: 0x80 is
// plain version 2, 0xa0 adds the padding bit and 0x40 is version 1.
std::vector<uint8_t> rtp(const std::vector<uint8_t>& payload, uint8_t first = 0x80) {
  std::vector<uint8_t> p = {first, 0x60, 0x12, 0x34, 0, 0, 0, 1, 0xde, 0xad, 0xbe, 0xef};
  for (uint8_t b : payload) p.push_back(b);
  return p;
}

// With the padding bit set, the last byte gives the padding length, itself included: 3 covers 0,
// 0, 3, while 9 exceeds a payload of three bytes.
TEST(MediaVp9Payload, AddsLayerIndicesAndTl0PicIdx) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    // No value means that the function has no rewritten packet to give.
    std::optional<std::vector<uint8_t>> out;
  };
  // Setting 0x20 in the descriptor's first byte announces the layer indices, as in 0xcc to 0xec.
  // Behind the picture id come a zero layer byte and, outside flexible mode, the low byte of the
  // id: 0x65b0 gives 0xb0.
  const Case cases[] = {
      // I B V, 15-bit picture id 0x65b0, then SS and payload.
      {"key frame start with scalability structure",
       rtp({0x8a, 0xe5, 0xb0, 0x18, 0x02, 0x80, 0x01, 0x68, 0x01, 0x04, 0x01, 0xaa}),
       rtp({0xaa, 0xe5, 0xb0, 0x00, 0xb0, 0x18, 0x02, 0x80, 0x01, 0x68, 0x01, 0x04, 0x01, 0xaa})},
      {"inter frame, 7-bit picture id", rtp({0xcc, 0x25, 0x11, 0x22}),
       rtp({0xec, 0x25, 0x00, 0x25, 0x11, 0x22})},
      {"flexible mode gets no TL0PICIDX", rtp({0xd8, 0x81, 0x02, 0x03, 0x44}),
       rtp({0xf8, 0x81, 0x02, 0x00, 0x03, 0x44})},
      {"with CSRC and header extension",
       [] {
         // 0x91 means one CSRC and an extension, so 12 + 4 + 4 + 4 = 24 bytes precede the
         // descriptor, which starts at 0x84.
         std::vector<uint8_t> p = {0x91, 0x60, 0,    1, 0, 0, 0, 1, 0, 0,    0,    2,    9,   9, 9,
                                   9,    0xbe, 0xde, 0, 1, 1, 2, 3, 4, 0x84, 0x80, 0x07, 0x55};
         return p;
       }(),
       [] {
         std::vector<uint8_t> p = {0x91, 0x60, 0, 1, 0,    0,    0,    1,    0,    0,
                                   0,    2,    9, 9, 9,    9,    0xbe, 0xde, 0,    1,
                                   1,    2,    3, 4, 0xa4, 0x80, 0x07, 0x00, 0x07, 0x55};
         return p;
       }()},
      {"padding stays at the end", rtp({0x84, 0x01, 0x55, 0, 0, 3}, 0xa0),
       rtp({0xa4, 0x01, 0x00, 0x01, 0x55, 0, 0, 3}, 0xa0)},
      {"already has layer indices", rtp({0xac, 0x01, 0x00, 0x01, 0x55}), std::nullopt},
      {"no picture id", rtp({0x0c, 0x55}), std::nullopt},
      {"truncated picture id", rtp({0x8c, 0x80}), std::nullopt},
      {"not RTP version 2", rtp({0x8c, 0x01, 0x55}, 0x40), std::nullopt},
      {"header only", rtp({}), std::nullopt},
      {"padding longer than the payload", rtp({0x84, 0x01, 9}, 0xa0), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(add_vp9_layer_indices(c.in), c.out) << c.name;
  }
}

}  // namespace
