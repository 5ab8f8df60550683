/*
 * Checks the committed icon files against images drawn afresh by draw_logo, then checks the
 * drawing itself. read() loads a file, the ICO and ICNS tests walk their container and cut out
 * each PNG, and every PNG goes to expect_png_is_logo, which checks the header, decodes the image
 * and compares it with the drawing at that size. Such a comparison would also accept a wrong
 * drawing, so the last test pins the shape and colours at 256 px. The integer readers do no bounds
 * checks; callers assert the length first.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "icongen/logo.hpp"
#include "icongen/png_codec.hpp"
#include "lib/icon.hpp"
#include "support/context.hpp"

namespace {

using kelmo::icongen::decode_png;
using kelmo::icongen::draw_logo;
using kelmo::icongen::Rgba;
using Bytes = std::vector<std::uint8_t>;

// PNG and ICNS store numbers big-endian, so bytes 0, 0, 1, 0 give 256. Each byte is widened before
// the shift, because a byte of 0x80 or more shifted by 24 would not fit in a signed int.
std::uint32_t be32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 |
         b[at + 3];
}
std::uint32_t le16(const Bytes& b, std::size_t at) { return b[at] | std::uint32_t{b[at + 1]} << 8; }
// ICO is little-endian: the low half comes first, so bytes 0, 1, 0, 0 give 256.
std::uint32_t le32(const Bytes& b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

// A PNG embedded in a container must be 8-bit RGBA, not interlaced, and show what the generator
// draws at that size. Encoders may round differently; one step per channel is allowed.
void expect_png_is_logo(const Bytes& png, std::uint32_t size, const std::string& where) {
  SCOPED_TRACE(where);
  // Signature, chunk length, chunk type and 13 header bytes make 29, so index 28 below is the last
  // byte read. A failed assertion leaves only this helper; the calling test goes on to its next
  // image.
  ASSERT_GE(png.size(), 29u);
  ASSERT_EQ(Bytes(png.begin(), png.begin() + 8), (Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}));
  ASSERT_EQ(Bytes(png.begin() + 12, png.begin() + 16), (Bytes{'I', 'H', 'D', 'R'}));
  EXPECT_EQ(be32(png, 16), size);
  EXPECT_EQ(be32(png, 20), size);
  EXPECT_EQ(png[24], 8) << "bit depth";
  EXPECT_EQ(png[25], 6) << "colour type RGBA";
  EXPECT_EQ(png[28], 0) << "interlace";
  const auto decoded = decode_png(png);
  ASSERT_TRUE(decoded.has_value());
  const Rgba drawn = draw_logo(size);
  // The loop indexes both buffers by the drawn size, so the sizes must agree before it runs.
  ASSERT_EQ(decoded->pixels.size(), drawn.pixels.size());
  // Differences are counted so that a changed logo gives one failure per image and not one for
  // each byte.
  std::size_t differing = 0;
  for (std::size_t i = 0; i < drawn.pixels.size(); ++i)
    if (std::abs(int(decoded->pixels[i]) - int(drawn.pixels[i])) > 1) ++differing;
  EXPECT_EQ(differing, 0u) << "bytes that differ from the generator; run the kelmo-regen-icons target";
}

Bytes read(const std::string& path) {
  auto bytes = kelmo::testing::read_source_file(path);
  EXPECT_TRUE(bytes.has_value()) << path;
  // An unreadable file is recorded as a failure and becomes an empty buffer, which the size
  // assertion in each caller then stops before any byte is read.
  return bytes.value_or(Bytes{});
}

TEST(ContextIcons, CommittedPngsMatchTheGenerator) {
  const std::pair<const char*, std::uint32_t> files[] = {
      {"dist/icon.png", 256},        {"icons/32x32.png", 32}, {"icons/128x128.png", 128},
      {"icons/128x128@2x.png", 256}, {"icons/icon.png", 512},
  };
  for (const auto& [path, size] : files) expect_png_is_logo(read(path), size, path);
}

TEST(ContextIcons, IcoHoldsPngEntriesOfTheLogo) {
  const Bytes ico = read("icons/icon.ico");
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(le16(ico, 0), 0u) << "reserved";
  EXPECT_EQ(le16(ico, 2), 1u) << "type: icon";
  const std::uint32_t count = le16(ico, 4);
  ASSERT_GE(count, 1u);
  // The directory has a 6-byte header and 16 bytes per entry. count comes from 16 bits, so the sum
  // is at most 1,048,566 and cannot overflow.
  ASSERT_GE(ico.size(), 6 + 16 * count);
  std::map<std::uint32_t, int> sizes;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t e = 6 + 16 * i;
    // Width and height take one byte each, so 256 does not fit and is stored as 0.
    const std::uint32_t w = ico[e] ? ico[e] : 256, h = ico[e + 1] ? ico[e + 1] : 256;
    EXPECT_EQ(w, h);
    EXPECT_EQ(le16(ico, e + 4), 1u) << "planes";
    EXPECT_EQ(le16(ico, e + 6), 32u) << "bits per pixel";
    const std::uint32_t length = le32(ico, e + 8), offset = le32(ico, e + 12);
    ASSERT_GE(offset, 6 + 16 * count);
    // Adding in 64 bits keeps a huge offset from wrapping: 0xFFFFFFF0 + 0x20 would become 0x10 in
    // 32 bits and pass.
    ASSERT_LE(std::uint64_t{offset} + length, ico.size());
    expect_png_is_logo(Bytes(ico.begin() + offset, ico.begin() + offset + length), w,
                       "ico entry " + std::to_string(i));
    ++sizes[w];
  }
  // Indexing the map yields 0 for a size that was never seen, so a missing size fails just as a
  // duplicate does. Other sizes are allowed.
  for (std::uint32_t want : {16u, 32u, 48u, 256u}) EXPECT_EQ(sizes[want], 1) << want;
}

TEST(ContextIcons, IcnsHoldsPngElementsOfTheLogo) {
  // Several types share a pixel size, for example icp5 and ic11 at 32, so elements are counted by
  // type and not by size.
  const std::map<std::string, std::uint32_t> kTypeSize = {
      {"icp4", 16},   {"icp5", 32}, {"icp6", 64}, {"ic07", 128}, {"ic08", 256}, {"ic09", 512},
      {"ic10", 1024}, {"ic11", 32}, {"ic12", 64}, {"ic13", 256}, {"ic14", 512}};
  const Bytes icns = read("icons/icon.icns");
  ASSERT_GE(icns.size(), 8u);
  EXPECT_EQ(std::string(icns.begin(), icns.begin() + 4), "icns");
  EXPECT_EQ(be32(icns, 4), icns.size());
  std::size_t at = 8;
  std::map<std::string, int> seen;
  while (at < icns.size()) {
    ASSERT_LE(at + 8, icns.size());
    const std::string type(icns.begin() + at, icns.begin() + at + 4);
    const std::uint32_t length = be32(icns, at + 4);
    // The element length includes its own 8-byte header. A smaller value would make the slice
    // below run backwards, and zero would keep the loop in place for ever.
    ASSERT_GE(length, 8u) << type;
    ASSERT_LE(at + length, icns.size()) << type;
    // An unknown type has no expected size, and at() below would throw for it.
    ASSERT_TRUE(kTypeSize.count(type)) << "unexpected element " << type;
    expect_png_is_logo(Bytes(icns.begin() + at + 8, icns.begin() + at + length), kTypeSize.at(type), type);
    ++seen[type];
    at += length;
  }
  EXPECT_EQ(at, icns.size());
  for (const char* want : {"icp4", "icp5", "ic07", "ic08", "ic09"}) EXPECT_EQ(seen[want], 1) << want;
}

TEST(ContextIcons, DefaultWindowIconIsTheCommitted32x32Image) {
  const kelmo_lib::Image icon = kelmo_lib::default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // The + 3 picks the alpha byte. For corner 31,31 the index is (31 * 32 + 31) * 4 + 3 = 4095, the
  // last byte of the image.
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}})
    EXPECT_EQ(icon.rgba[(y * 32 + x) * 4 + 3], 0) << "corner " << x << "," << y;
  const auto committed = decode_png(read("icons/32x32.png"));
  ASSERT_TRUE(committed.has_value());
  EXPECT_TRUE(
      std::equal(icon.rgba.begin(), icon.rgba.end(), committed->pixels.begin(), committed->pixels.end()));
  EXPECT_EQ(icon.rgba.data(), kelmo_lib::default_window_icon().rgba.data()) << "a borrowed constant";
}

// The design at 256 px, probed where its description fixes it.
TEST(ContextIcons, LogoFollowsItsGeometry) {
  const Rgba logo = draw_logo(256);
  // Pixels lie row by row with four bytes each, and the pointer addresses the red byte of the
  // chosen pixel. Coordinates must stay within 0..255.
  auto px = [&](int x, int y) { return &logo.pixels[(std::size_t(y) * 256 + x) * 4]; };
  auto white = [&](int x, int y) {
    const auto* p = px(x, y);
    return p[0] >= 250 && p[1] >= 250 && p[2] >= 250 && p[3] == 255;
  };
  // The gradient has full blue throughout and little red; the limit on red tells it apart from
  // white, which has full blue as well.
  auto background = [&](int x, int y) {
    const auto* p = px(x, y);
    return p[0] < 160 && p[2] == 255 && p[3] == 255;
  };
  auto transparent = [&](int x, int y) { return px(x, y)[3] == 0; };

  // Rounded square: corners transparent outside the curve, full edges along the middle.
  for (auto [x, y] : {std::pair{0, 0}, {255, 0}, {0, 255}, {255, 255}, {10, 10}, {245, 245}})
    EXPECT_TRUE(transparent(x, y)) << x << "," << y;
  for (auto [x, y] : {std::pair{0, 128}, {128, 0}, {255, 128}, {128, 255}, {30, 30}, {225, 225}})
    EXPECT_TRUE(background(x, y)) << x << "," << y;
  EXPECT_GT(px(0, 61)[3], 0);  // the curve starts about 60 px from the corner
  EXPECT_EQ(px(0, 45)[3], 0);

  // Arch: columns 72..183, rows 64..191, legs 32 wide, opening 48, flat feet on row 191.
  for (int y : {124, 150, 191}) {
    // These are the first and last columns of each leg: 72..103 and 152..183, both 32 wide.
    for (int x : {72, 103, 152, 183}) EXPECT_TRUE(white(x, y)) << x << "," << y;
    // These columns lie just outside each leg edge, plus 128 in the middle of the opening
    // 104..151. A leg one pixel too wide or shifted by one fails here.
    for (int x : {71, 104, 128, 151, 184}) EXPECT_TRUE(background(x, y)) << x << "," << y;
  }
  for (int x : {72, 90, 165, 183}) EXPECT_TRUE(background(x, 192)) << "below the feet at " << x;
  // Crown: 36 px thick at the centre line (rows 64..99), the opening's top at row 100.
  for (int y : {65, 80, 99}) EXPECT_TRUE(white(128, y)) << y;
  for (int y : {63, 100, 110}) EXPECT_TRUE(background(128, y)) << y;
  EXPECT_TRUE(white(75, 120));  // where the outer curve meets the legs

  // Gradient along the diagonal: about #857DFF top-left, #6D84FF centre, #558AFF bottom-right.
  struct Probe {
    // The centre probe at 128,128 falls in the arch's opening, so it sees the gradient and not the
    // white shape.
    int x, y;
    int r, g, b;
  } probes[] = {{18, 18, 0x85, 0x7D, 0xFF}, {128, 128, 0x6D, 0x84, 0xFF}, {237, 237, 0x55, 0x8A, 0xFF}};
  for (const Probe& p : probes) {
    const auto* c = px(p.x, p.y);
    EXPECT_NEAR(c[0], p.r, 6) << p.x;
    EXPECT_NEAR(c[1], p.g, 3) << p.x;
    EXPECT_EQ(c[2], p.b) << p.x;
  }
  // Anti-aliased: the curved edges carry partial alpha.
  int partial = 0;
  // Starting at 3 and stepping by 4 visits the alpha bytes only.
  for (std::size_t i = 3; i < logo.pixels.size(); i += 4)
    partial += logo.pixels[i] > 0 && logo.pixels[i] < 255;
  EXPECT_GT(partial, 100);
}

}  // namespace
