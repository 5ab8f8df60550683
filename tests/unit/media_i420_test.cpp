// I420 pictures: allocation limits, ARGB conversion, scaling and rotation.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/media/i420_buffer.hpp"

namespace {

using kelmo::platform::media::convert_argb_to_i420;
using kelmo::platform::media::I420Buffer;
using kelmo::platform::media::VideoRotation;

struct CreateCase {
  const char* name;
  int width, height, stride_y, stride_u, stride_v;
  bool ok;
};

// Width 5 needs (5 + 1) / 2 = 3 chroma bytes per row, so a U stride of 2 is refused although V has
// its 3. The last case has strides that match its size, but its luma plane alone would take 2^60
// bytes.
TEST(MediaI420, CreateChecksSizesAndStrides) {
  const CreateCase cases[] = {
      {"tight", 4, 2, 4, 2, 2, true},
      {"padded strides", 6, 4, 16, 8, 8, true},
      {"odd width rounds chroma up", 5, 3, 5, 3, 3, true},
      {"zero width", 0, 2, 4, 2, 2, false},
      {"negative height", 4, -2, 4, 2, 2, false},
      {"luma stride short", 4, 2, 3, 2, 2, false},
      {"chroma stride short for odd width", 5, 2, 5, 2, 3, false},
      {"huge", 1 << 30, 1 << 30, 1 << 30, 1 << 29, 1 << 29, false},
  };
  for (const auto& c : cases) {
    auto b = I420Buffer::create(c.width, c.height, c.stride_y, c.stride_u, c.stride_v);
    EXPECT_EQ(b != nullptr, c.ok) << c.name;
    if (b) {
      EXPECT_EQ(b->chroma_height(), (c.height + 1) / 2) << c.name;
      // Padding counts towards the size: 6×4 with strides 16, 8 and 8 gives 16 * 4 + (8 + 8) * 2 =
      // 96 bytes. The cast comes first so that the product is formed in size_t.
      EXPECT_EQ(b->size(), static_cast<size_t>(c.stride_y) * c.height +
                               static_cast<size_t>(c.stride_u + c.stride_v) * b->chroma_height())
          << c.name;
      // offset_v counts from the start of the luma plane, so the planes have to lie in one block.
      EXPECT_EQ(b->data_v() - b->data_y(), static_cast<ptrdiff_t>(b->offset_v())) << c.name;
    }
  }
}

// ARGB as the capturer gives it: bytes blue, green, red, alpha.
std::vector<uint8_t> solid_bgra(int w, int h, int stride, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> px(static_cast<size_t>(stride) * h, 0xEE);  // padding is garbage
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[static_cast<size_t>(y) * stride + x * 4];
      p[0] = b;
      p[1] = g;
      p[2] = r;
      p[3] = 255;
    }
  return px;
}

TEST(MediaI420, ConvertsArgbToBt601LimitedRange) {
  struct Color {
    const char* name;
    uint8_t r, g, b;
    int y, u, v;
  };
  // BT.601 studio range: black 16, white 235, neutral chroma 128.
  const Color colors[] = {
      {"black", 0, 0, 0, 16, 128, 128},  {"white", 255, 255, 255, 235, 128, 128},
      {"red", 255, 0, 0, 82, 90, 240},   {"green", 0, 255, 0, 145, 54, 34},
      {"blue", 0, 0, 255, 41, 240, 110},
  };
  for (const auto& c : colors) {
    // Each row has 24 bytes of pixels and 8 of padding. A converter that stepped by w * 4 instead
    // of the stride would take the 0xEE filler for pixels.
    const int w = 6, h = 4, stride = w * 4 + 8;
    auto px = solid_bgra(w, h, stride, c.r, c.g, c.b);
    auto out = I420Buffer::create(w, h, w, w / 2, w / 2);
    ASSERT_TRUE(convert_argb_to_i420(px.data(), stride, w, h, *out)) << c.name;
    // The picture was created with strides equal to its plane widths, so one flat index passes
    // over samples only. The tolerance of 2 leaves room for rounding.
    for (int i = 0; i < w * h; ++i) EXPECT_NEAR(out->data_y()[i], c.y, 2) << c.name;
    for (int i = 0; i < (w / 2) * (h / 2); ++i) {
      EXPECT_NEAR(out->data_u()[i], c.u, 2) << c.name;
      EXPECT_NEAR(out->data_v()[i], c.v, 2) << c.name;
    }
  }
}

TEST(MediaI420, ConvertRefusesWhatDoesNotFit) {
  auto px = solid_bgra(8, 8, 32, 1, 2, 3);
  auto out = I420Buffer::create(4, 4);
  EXPECT_FALSE(convert_argb_to_i420(px.data(), 32, 8, 8, *out)) << "larger than the picture";
  // A row of 4 pixels takes 16 bytes, more than the 12 given.
  EXPECT_FALSE(convert_argb_to_i420(px.data(), 12, 4, 4, *out)) << "stride shorter than a row";
  EXPECT_FALSE(convert_argb_to_i420(nullptr, 32, 4, 4, *out)) << "no pixels";
  // Stride 32 still steps over the full 8-pixel rows, so this converts the top left 4×4 corner.
  EXPECT_TRUE(convert_argb_to_i420(px.data(), 32, 4, 4, *out)) << "a part of a larger image";
}

TEST(MediaI420, ScaleKeepsFlatContentAndGivesTheSize) {
  auto in = I420Buffer::create(64, 36, 80, 40, 40);  // padded strides on the way in
  // The fills cover the padding as well, so each plane is uniform to its last byte and scaling has
  // to give the same value back.
  std::memset(in->mutable_data_y(), 200, in->offset_u());
  std::memset(in->mutable_data_u(), 60, in->offset_v() - in->offset_u());
  std::memset(in->mutable_data_v(), 170, in->size() - in->offset_v());
  auto out = in->scale(32, 18);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->width(), 32);
  EXPECT_EQ(out->height(), 18);
  for (int i = 0; i < 32 * 18; ++i) ASSERT_EQ(out->data_y()[i], 200);
  for (int i = 0; i < 16 * 9; ++i) {
    ASSERT_EQ(out->data_u()[i], 60);
    ASSERT_EQ(out->data_v()[i], 170);
  }
  EXPECT_EQ(in->scale(0, 10), nullptr);
}

TEST(MediaI420, RotateTurnsClockwise) {
  // A 4×2 luma plane with distinct values; chroma is flat.
  auto in = I420Buffer::create(4, 2);
  const uint8_t luma[] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::memcpy(in->mutable_data_y(), luma, 8);
  // A 4×2 picture has chroma planes of 2×1, hence two bytes each.
  std::memset(in->mutable_data_u(), 128, 2);
  std::memset(in->mutable_data_v(), 128, 2);
  struct Case {
    VideoRotation rotation;
    int w, h;
    std::vector<uint8_t> luma;
  };
  // For k90 the left column, read from the bottom up, becomes the top row, so 5 and 1 lead the
  // result. Width and height swap there and in k270, but not in k180.
  const Case cases[] = {
      {VideoRotation::k90, 2, 4, {5, 1, 6, 2, 7, 3, 8, 4}},
      {VideoRotation::k180, 4, 2, {8, 7, 6, 5, 4, 3, 2, 1}},
      {VideoRotation::k270, 2, 4, {4, 8, 3, 7, 2, 6, 1, 5}},
  };
  for (const auto& c : cases) {
    auto out = in->rotate(c.rotation);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->width(), c.w);
    EXPECT_EQ(out->height(), c.h);
    std::vector<uint8_t> got(out->data_y(), out->data_y() + c.w * c.h);
    EXPECT_EQ(got, c.luma) << static_cast<int>(c.rotation);
  }
}

}  // namespace
