// The pure parts of the Wayland capturer: the pixel formats taken from PipeWire, the crop region,
// the copy into BGRA frames, and the choices sent to the ScreenCast portal.
#include <gtest/gtest.h>
#include <spa/param/video/raw.h>

#include <optional>
#include <vector>

#include "platform/capture/portal_frames.hpp"
#include "platform/capture/portal_options.hpp"

namespace kelmo::platform::capture::portal {
namespace {

// The offer is compared element by element, so its order is fixed as well as its content. xRGB and
// ARGB also take four bytes, but their padding or alpha comes first, so layout_of must give no
// layout for them, just as for three-byte RGB and planar I420.
TEST(CapturePortalFormats, OffersTheFourByteOrdersBgrFirstAndRefusesOthers) {
  const std::vector<uint32_t> expected = {SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                                          SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA};
  EXPECT_EQ(offered_video_formats(), expected);
  EXPECT_EQ(layout_of(SPA_VIDEO_FORMAT_BGRx), PixelLayout::Bgrx);
  EXPECT_EQ(layout_of(SPA_VIDEO_FORMAT_BGRA), PixelLayout::Bgra);
  EXPECT_EQ(layout_of(SPA_VIDEO_FORMAT_RGBx), PixelLayout::Rgbx);
  EXPECT_EQ(layout_of(SPA_VIDEO_FORMAT_RGBA), PixelLayout::Rgba);
  for (uint32_t other : {SPA_VIDEO_FORMAT_xRGB, SPA_VIDEO_FORMAT_ARGB, SPA_VIDEO_FORMAT_RGB,
                         SPA_VIDEO_FORMAT_I420, SPA_VIDEO_FORMAT_UNKNOWN})
    EXPECT_EQ(layout_of(other), std::nullopt) << other;
}

TEST(CapturePortalCrop, CutsTheRegionToTheBuffer) {
  struct Case {
    const char* what;
    std::optional<Rect> crop;
    Rect expected;
  };
  // Rectangles are x, y, width, height. For the right and bottom case, 1200 + 300 is cut at 1280
  // and leaves 80 columns, and 700 + 300 is cut at 720 and leaves 20 rows. An empty region counts
  // as none and gives the whole buffer, while a region outside gives an empty rectangle. In the
  // last case x + width is 4294966000, which would wrap to -1296 in a signed 32-bit sum.
  const Case cases[] = {
      {"no region: the whole buffer", std::nullopt, {0, 0, 1280, 720}},
      {"an empty region: the whole buffer", Rect{10, 10, 0, 0}, {0, 0, 1280, 720}},
      {"a window inside the stream", Rect{0, 0, 652, 489}, {0, 0, 652, 489}},
      {"offset inside", Rect{100, 50, 300, 200}, {100, 50, 300, 200}},
      {"past the right and bottom edges", Rect{1200, 700, 300, 300}, {1200, 700, 80, 20}},
      {"before the left and top edges", Rect{-20, -10, 100, 50}, {0, 0, 80, 40}},
      {"wholly outside", Rect{2000, 0, 100, 100}, {0, 0, 0, 0}},
      {"sums that would overflow 32 bits", Rect{2147483000, 0, 2147483000, 10}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(visible_rect(1280, 720, c.crop), c.expected) << c.what;
}

// A buffer of w × h pixels with `pad` spare bytes per row; pixel (x, y) holds bytes x, y, 7, 9.
struct Buffer {
  int32_t w, h, stride;
  std::vector<uint8_t> bytes;
  // Spare bytes keep the fill 0xee, so a copy that steps by width * 4 instead of the stride picks
  // up wrong bytes. With width 6 and pad 8 a row takes 32 bytes, not 24.
  Buffer(int32_t width, int32_t height, int32_t pad)
      : w(width), h(height), stride(width * 4 + pad), bytes(size_t(stride) * height, 0xee) {
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        uint8_t* p = &bytes[size_t(y) * stride + size_t(x) * 4];
        p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = 7, p[3] = 9;
      }
  }
  // The view points into bytes and owns nothing, so the Buffer must outlive it.
  BufferView view() const { return {bytes.data(), bytes.size(), stride, w, h}; }
};

TEST(CapturePortalCopy, GivesPackedBgraRowsOfTheCrop) {
  const Buffer buffer(6, 5, 8);
  for (PixelLayout layout :
       {PixelLayout::Bgrx, PixelLayout::Bgra, PixelLayout::Rgbx, PixelLayout::Rgba}) {
    std::vector<uint8_t> out;
    ASSERT_TRUE(copy_to_bgra(buffer.view(), layout, Rect{2, 1, 3, 4}, out));
    // Three pixels of four bytes in four rows make 48 bytes: the source's row padding must not
    // reach the output.
    ASSERT_EQ(out.size(), 3u * 4 * 4);
    // Output is blue first. For the RGB layouts bytes 0 and 2 change places, so x lands in byte 2
    // and the constant 7 in byte 0. Layouts without alpha must come out with 0xff instead of the
    // source's 9.
    const bool swapped = layout == PixelLayout::Rgbx || layout == PixelLayout::Rgba;
    const bool opaque = layout == PixelLayout::Bgrx || layout == PixelLayout::Rgbx;
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 3; ++x) {
        const uint8_t* p = &out[size_t(y) * 12 + size_t(x) * 4];
        const uint8_t sx = uint8_t(x + 2), sy = uint8_t(y + 1);
        EXPECT_EQ(p[0], swapped ? 7 : sx) << int(layout);
        EXPECT_EQ(p[1], sy);
        EXPECT_EQ(p[2], swapped ? sx : 7);
        EXPECT_EQ(p[3], opaque ? 0xff : 9);
      }
  }
}

TEST(CapturePortalCopy, RefusesWhatTheBufferDoesNotHold) {
  const Buffer buffer(6, 5, 0);
  // The marker bytes show whether a refused copy touched the output. The one accepted copy below
  // overwrites them, so they are set again after it.
  std::vector<uint8_t> out = {1, 2, 3};
  BufferView short_view = buffer.view();
  // The full crop needs 5 * 24 = 120 bytes and 119 are left. The crop five pixels wide ends at 4 *
  // 24 + 20 = 116, so it still fits and must be accepted.
  short_view.size -= 1;  // the last row's last byte missing
  EXPECT_FALSE(copy_to_bgra(short_view, PixelLayout::Bgrx, Rect{0, 0, 6, 5}, out));
  EXPECT_TRUE(copy_to_bgra(short_view, PixelLayout::Bgrx, Rect{0, 0, 5, 5}, out));
  out = {1, 2, 3};
  BufferView narrow = buffer.view();
  narrow.stride = 4 * 5;  // rows shorter than the format's width
  EXPECT_FALSE(copy_to_bgra(narrow, PixelLayout::Bgrx, Rect{0, 0, 6, 5}, out));
  EXPECT_FALSE(copy_to_bgra(buffer.view(), PixelLayout::Bgrx, Rect{0, 0, 0, 0}, out));
  // Columns 4 to 6 are asked for, but the last column is 5.
  EXPECT_FALSE(copy_to_bgra(buffer.view(), PixelLayout::Bgrx, Rect{4, 0, 3, 5}, out));
  BufferView empty = buffer.view();
  empty.data = nullptr;
  EXPECT_FALSE(copy_to_bgra(empty, PixelLayout::Bgrx, Rect{0, 0, 6, 5}, out));
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
}

// The second argument is a bit mask of what the portal offers. An answer of 0 means that nothing
// suitable for the kind is left.
TEST(CapturePortalOptions, SourceTypesAndCursorModeFollowWhatThePortalOffers) {
  EXPECT_EQ(source_types_for(Kind::Screen, 3), 3u);  // monitors and windows in one dialog
  EXPECT_EQ(source_types_for(Kind::Screen, 7), 3u);  // never virtual monitors
  EXPECT_EQ(source_types_for(Kind::Screen, 1), 1u);
  EXPECT_EQ(source_types_for(Kind::Screen, 2), 0u);  // no monitors: no screen capturer
  EXPECT_EQ(source_types_for(Kind::Window, 3), 2u);
  EXPECT_EQ(source_types_for(Kind::Window, 1), 0u);

  // With the pointer wanted, embedded is preferred, then metadata, then hidden. Without it hidden
  // is preferred, but a portal that offers only embedded still gets a usable answer. An empty mask
  // gives no mode.
  EXPECT_EQ(cursor_mode_for(true, 7), kCursorEmbedded);
  EXPECT_EQ(cursor_mode_for(false, 7), kCursorHidden);
  EXPECT_EQ(cursor_mode_for(true, 1), kCursorHidden);
  EXPECT_EQ(cursor_mode_for(true, 4), kCursorMetadata);
  EXPECT_EQ(cursor_mode_for(false, 2), kCursorEmbedded);
  EXPECT_EQ(cursor_mode_for(true, 0), std::nullopt);
}

// The connection's unique name loses its colon and its dots become underscores. The second name
// has two dots, so replacing just the first would fail.
TEST(CapturePortalOptions, RequestPathFollowsTheHandleTokenConvention) {
  EXPECT_EQ(request_path(":1.42", "kelmo_7_0"),
            "/org/freedesktop/portal/desktop/request/1_42/kelmo_7_0");
  EXPECT_EQ(request_path(":1.2.3", "t"), "/org/freedesktop/portal/desktop/request/1_2_3/t");
}

}  // namespace
}  // namespace kelmo::platform::capture::portal
