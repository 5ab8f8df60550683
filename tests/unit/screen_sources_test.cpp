// The picker's entries: titles, thumbnail sampling and encoding, and listings over a scripted
// desktop.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/codec/base64.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/runtime.hpp"
#include "screen/sources.hpp"
#include "support/screen_fakes.hpp"

namespace {

using namespace std::chrono_literals;
namespace capture = kelmo::platform::capture;
namespace json = kelmo::platform::json;
using kelmo::testing::FakeDesktop;
using kelmo::testing::solid_frame;
using kelmo_lib::screen::CaptureSource;
using kelmo_lib::screen::SourceKind;

// The number n counts from 1 within its kind. A single screen keeps its own title unless that is
// blank, while several screens are numbered whatever they are called. A window with a blank title,
// or titled exactly "Kelmo", gives no title and so drops out of the listing. The match is exact,
// so "kelmo" and "Kelmo " stay, and titles that are shown keep their outer spaces.
TEST(ScreenSourceTitles, ScreensAndWindows) {
  struct Case {
    SourceKind kind;
    std::string title;
    size_t n, count;
    std::optional<std::string> shown;
  };
  const Case cases[] = {
      {SourceKind::Screen, "HDMI-1", 1, 1, "HDMI-1"},
      {SourceKind::Screen, " HDMI-1 ", 1, 1, " HDMI-1 "},
      {SourceKind::Screen, "", 1, 1, "Screen 1"},
      {SourceKind::Screen, " \t\u00a0\u3000", 1, 1, "Screen 1"},
      {SourceKind::Screen, "HDMI-1", 1, 2, "Screen 1"},
      {SourceKind::Screen, "DP-2", 2, 2, "Screen 2"},
      {SourceKind::Window, "Kelmo", 1, 3, std::nullopt},
      {SourceKind::Window, "Kelmo ", 1, 3, "Kelmo "},
      {SourceKind::Window, "kelmo", 1, 3, "kelmo"},
      {SourceKind::Window, "", 1, 3, std::nullopt},
      {SourceKind::Window, "   ", 1, 3, std::nullopt},
      {SourceKind::Window, "\u2028\u205f\u0085\r\n", 1, 3, std::nullopt},
      {SourceKind::Window, "\u200b", 1, 3, "\u200b"},  // zero width space is not white space
      {SourceKind::Window, " Terminal ", 2, 3, " Terminal "},
      {SourceKind::Window, "\xe3\x80", 1, 1, "\xe3\x80"},  // a cut sequence is not blank
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kelmo_lib::screen::display_title(c.kind, c.title, c.n, c.count), c.shown) << c.title;
  }
}

TEST(ScreenThumbnail, SamplesNearestNeighbourAtMost320Wide) {
  struct Case {
    int32_t w, h;
    uint32_t tw, th;
  };
  // Width is capped at 320 and height shrinks by the same ratio, rounded down: 1000 × 10 gives 10
  // · 320 / 1000 = 3.2, so 3. For 4000 × 1 the result would be 0 and is held at 1. Frames of 320
  // or less, such as 100 × 50, are not enlarged.
  const Case cases[] = {{1000, 10, 320, 3},   {100, 50, 100, 50},     {4000, 1, 320, 1},
                        {320, 200, 320, 200}, {1920, 1080, 320, 180}, {1, 1, 1, 1}};
  for (const auto& c : cases) {
    auto frame = solid_frame(c.w, c.h, 200, 100, 50);
    auto image = kelmo_lib::screen::sample_thumbnail(
        {frame.width, frame.height, frame.width * 4, frame.bytes.data(), frame.bytes.size()});
    ASSERT_TRUE(image) << c.w << "x" << c.h;
    EXPECT_EQ(image->width, c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(image->height, c.th) << c.w << "x" << c.h;
    // The result is three bytes per pixel with no padding between rows.
    ASSERT_EQ(image->rgb.size(), size_t(c.tw) * c.th * 3);
    EXPECT_EQ(image->rgb[0], 200);
    EXPECT_EQ(image->rgb[1], 100);
    EXPECT_EQ(image->rgb[2], 50);
  }
  // The buffer holds 64 bytes, so it is the size that gets these refused, not a lack of data.
  for (auto [w, h] : {std::pair{0, 10}, std::pair{10, 0}, std::pair{-1, 5}}) {
    std::vector<uint8_t> bytes(64);
    EXPECT_FALSE(kelmo_lib::screen::sample_thumbnail({w, h, 16, bytes.data(), bytes.size()}));
  }
}

TEST(ScreenThumbnail, PicksSourcePixelsAndLeavesMissingOnesBlack) {
  // 4 × 2 pixels, each its own colour (blue = index), the second row cut short by 5 bytes.
  std::vector<uint8_t> bytes;
  // Source pixels are stored as blue, green, red and a fourth byte; pixel 3 is {3, 13, 23, 255}
  // and must come out as 23, 13, 3.
  for (uint8_t i = 0; i < 8; ++i)
    bytes.insert(bytes.end(), {i, uint8_t(10 + i), uint8_t(20 + i), 255});
  // 32 bytes become 27. Pixel 6 occupies bytes 24 to 27 and still has its three colours, lacking
  // only the fourth byte, so it is sampled. Pixel 7 would start at byte 28 and turns black.
  bytes.resize(bytes.size() - 5);
  auto image = kelmo_lib::screen::sample_thumbnail({4, 2, 16, bytes.data(), bytes.size()});
  ASSERT_TRUE(image);
  const std::vector<uint8_t> expected = {20, 10, 0, 21, 11, 1, 22, 12, 2, 23, 13, 3,
                                         24, 14, 4, 25, 15, 5, 26, 16, 6, 0,  0,  0};
  EXPECT_EQ(image->rgb, expected);

  // A negative stride never reaches before the buffer.
  auto upside = kelmo_lib::screen::sample_thumbnail({4, 2, -16, bytes.data(), bytes.size()});
  ASSERT_TRUE(upside);
  EXPECT_EQ(std::vector<uint8_t>(upside->rgb.begin() + 12, upside->rgb.end()),
            std::vector<uint8_t>(12, 0));
}

struct Decoded {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

// Decodes a "data:image/jpeg;base64,…" thumbnail with libjpeg-turbo.
std::optional<Decoded> decode_thumb(const std::string& url) {
  const std::string prefix = "data:image/jpeg;base64,";
  if (url.rfind(prefix, 0) != 0) return std::nullopt;
  std::vector<uint8_t> bytes;
  // acc collects six bits per character and bits counts those not yet written out. For "Zm8=" the
  // values are 25, 38 and 60: after two characters 12 bits are held, the top eight give 102, the
  // letter f, and four stay for the next byte. Bits left over at the "=" are dropped.
  int acc = 0, bits = 0;
  for (char ch : url.substr(prefix.size())) {
    int v;
    if (ch >= 'A' && ch <= 'Z')
      v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z')
      v = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9')
      v = ch - '0' + 52;
    else if (ch == '+')
      v = 62;
    else if (ch == '/')
      v = 63;
    else if (ch == '=')
      break;
    else
      return std::nullopt;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The cast keeps the lowest eight bits; anything above them was written out in earlier
      // rounds.
      bytes.push_back(uint8_t(acc >> bits));
    }
  }
  tjhandle h = tjInitDecompress();
  Decoded out;
  int sub = 0, cs = 0;
  // The header is read first because the output buffer can only be sized once width and height are
  // known.
  if (tjDecompressHeader3(h, bytes.data(), bytes.size(), &out.width, &out.height, &sub, &cs) != 0) {
    tjDestroy(h);
    return std::nullopt;
  }
  out.rgb.resize(size_t(out.width) * out.height * 3);
  // A pitch of 0 tells TurboJPEG that the rows are packed without gaps, which matches the size
  // allocated above.
  const int rc = tjDecompress2(h, bytes.data(), bytes.size(), out.rgb.data(), out.width, 0,
                               out.height, TJPF_RGB, 0);
  // Released before the result is checked, so a failed decode does not leak the handle.
  tjDestroy(h);
  if (rc != 0) return std::nullopt;
  return out;
}

TEST(ScreenThumbnail, EncodesAJpegDataUrl) {
  kelmo_lib::screen::ThumbnailImage image{30, 20, std::vector<uint8_t>(30 * 20 * 3)};
  for (size_t i = 0; i < image.rgb.size(); i += 3) {
    image.rgb[i] = 40;
    image.rgb[i + 1] = 160;
    image.rgb[i + 2] = 220;
  }
  auto url = kelmo_lib::screen::thumbnail_data_url(image);
  ASSERT_TRUE(url);
  auto decoded = decode_thumb(*url);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 30);
  EXPECT_EQ(decoded->height, 20);
  // JPEG is lossy, so even a flat colour may come back slightly changed.
  EXPECT_NEAR(decoded->rgb[0], 40, 4);
  EXPECT_NEAR(decoded->rgb[1], 160, 4);
  EXPECT_NEAR(decoded->rgb[2], 220, 4);

  // Fewer bytes than the size claims, or no area: no thumbnail.
  image.rgb.pop_back();
  // 1799 bytes are left where 30 × 20 × 3 = 1800 are needed.
  EXPECT_FALSE(kelmo_lib::screen::thumbnail_data_url(image));
  EXPECT_FALSE(kelmo_lib::screen::thumbnail_data_url({0, 0, {}}));
  // In 32-bit arithmetic this width times height times 3 wraps around to 3, exactly the number of
  // bytes given. The size check therefore has to hold up against overflow to refuse it.
  EXPECT_FALSE(
      kelmo_lib::screen::thumbnail_data_url({4294967295u, 4294967295u, std::vector<uint8_t>(3)}));
}

TEST(ScreenThumbnail, Base64IsTheStandardPaddedForm) {
  // Lengths 0 to 6 cover each remainder of three, and with it no, one and two padding characters.
  // The last row splits into the values 62, 63, 63 and 62, the two signs in which the standard
  // alphabet differs from the URL one.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xfe", "+//+"},
  };
  for (const auto& [raw, encoded] : cases) {
    EXPECT_EQ(kelmo::platform::codec::base64_encode(
                  {reinterpret_cast<const uint8_t*>(raw.data()), raw.size()}),
              encoded);
  }
}

TEST(ScreenThumbnail, OnlyTheFirstImageIsKeptAndErrorsAreIgnored) {
  kelmo_lib::screen::ThumbnailChannel channel;
  capture::CaptureResult error;
  error.status = capture::CaptureResult::Status::ErrorPermanent;
  kelmo_lib::screen::on_thumbnail_frame(channel, error);
  // The error must not take up the place of an image, or the real frame after it would be lost.
  EXPECT_FALSE(channel.receive_for(1ms));
  auto first = solid_frame(2, 2, 1, 1, 1);
  auto second = solid_frame(3, 3, 2, 2, 2);
  capture::CaptureResult r;
  r.status = capture::CaptureResult::Status::Success;
  r.frame = {2, 2, 8, first.bytes.data(), first.bytes.size()};
  kelmo_lib::screen::on_thumbnail_frame(channel, r);
  r.frame = {3, 3, 12, second.bytes.data(), second.bytes.size()};
  kelmo_lib::screen::on_thumbnail_frame(channel, r);
  auto got = channel.receive_for(1ms);
  ASSERT_TRUE(got);
  // A width of 2 shows that the first frame was kept; the second one is 3 wide.
  EXPECT_EQ(got->width, 2u);
  // Closing stands for a listing that has stopped waiting while the capturer still delivers
  // frames.
  channel.close_receiver();
  r.frame = {2, 2, 8, first.bytes.data(), first.bytes.size()};
  kelmo_lib::screen::on_thumbnail_frame(channel, r);  // discarded silently
  EXPECT_FALSE(channel.receive_for(1ms));
}

// Two screens and four windows, as a desktop with a window manager shows them.
void add_windows(FakeDesktop& d) {
  // With two screens the names "HDMI-1" and "DP-1" give way to numbers. Of the windows, "Kelmo"
  // and the blank title are there to be left out, and "Editor " to show that its trailing space
  // survives.
  d.sources[capture::Kind::Screen] = {{0, "HDMI-1", {solid_frame(640, 360, 255, 0, 0)}},
                                      {1, "DP-1", {solid_frame(640, 360, 0, 255, 0)}}};
  d.sources[capture::Kind::Window] = {{812, "Terminal", {solid_frame(400, 300, 0, 0, 255)}},
                                      {813, "Kelmo", {solid_frame(400, 300, 9, 9, 9)}},
                                      {814, " ", {solid_frame(400, 300, 9, 9, 9)}},
                                      {815, "Editor ", {solid_frame(1000, 10, 250, 250, 0)}}};
}

// Clears the pictures so that lists can be compared by id, kind and title alone.
std::vector<CaptureSource> without_thumbs(std::vector<CaptureSource> list) {
  for (auto& s : list) s.thumb.reset();
  return list;
}

TEST(ScreenListSources, ScreensThenWindowsWithTitles) {
  FakeDesktop d;
  add_windows(d);
  const std::vector<CaptureSource> expected = {
      {"screen:0", SourceKind::Screen, "Screen 1", {}},
      {"screen:1", SourceKind::Screen, "Screen 2", {}},
      {"window:812", SourceKind::Window, "Terminal", {}},
      {"window:815", SourceKind::Window, "Editor ", {}},
  };
  EXPECT_EQ(kelmo_lib::screen::list_sources(false, d.factory()), expected);
  EXPECT_EQ(d.pumps, 0u);  // no capture without thumbnails
  // One capturer per kind is enough to list the sources.
  EXPECT_EQ(d.capturers_made, 2);
  EXPECT_EQ(d.cursor_requested, 0);

  // A kind without a capturer is skipped and the other is still listed, so only the two screens
  // remain. With both missing the list is empty and not an error.
  d.missing[capture::Kind::Window] = true;
  EXPECT_EQ(kelmo_lib::screen::list_sources(false, d.factory()),
            std::vector<CaptureSource>(expected.begin(), expected.begin() + 2));
  d.missing[capture::Kind::Screen] = true;
  EXPECT_TRUE(kelmo_lib::screen::list_sources(true, d.factory()).empty());
}

TEST(ScreenListSources, ThumbnailsShowEachSource) {
  FakeDesktop d;
  add_windows(d);
  const auto list = kelmo_lib::screen::list_sources(true, d.factory());
  ASSERT_EQ(list.size(), 4u);
  // Each row is width, height, red, green and blue. The sizes follow the 320 cap: 640 × 360 gives
  // 320 × 180, 400 × 300 gives 320 × 240 and 1000 × 10 gives 320 × 3.
  const std::vector<std::array<int, 5>> expected = {
      {320, 180, 255, 0, 0}, {320, 180, 0, 255, 0}, {320, 240, 0, 0, 255}, {320, 3, 250, 250, 0}};
  for (size_t i = 0; i < list.size(); ++i) {
    ASSERT_TRUE(list[i].thumb) << list[i].id;
    auto decoded = decode_thumb(*list[i].thumb);
    ASSERT_TRUE(decoded) << list[i].id;
    EXPECT_EQ(decoded->width, expected[i][0]) << list[i].id;
    EXPECT_EQ(decoded->height, expected[i][1]) << list[i].id;
    // Byte offset of the centre pixel. For 320 × 3 this is (1 · 320 + 160) · 3 = 1440.
    const auto mid = (size_t(decoded->height / 2) * decoded->width + decoded->width / 2) * 3;
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(decoded->rgb[mid + k], expected[i][2 + k], 8) << list[i].id;
  }
  EXPECT_EQ(d.capturers_alive, 0);
}

TEST(ScreenListSources, SourcesWithoutAFrame) {
  using Status = capture::CaptureResult::Status;
  FakeDesktop d;
  // A screen that delivers no picture stays in the list without a thumbnail, while windows in the
  // same position are dropped.
  d.sources[capture::Kind::Screen] = {
      {0, "", {kelmo::testing::error_frame(Status::ErrorTemporary)}}};
  // "Silent" has no frames at all and "Closed" only an error, so neither is listed. "Talks"
  // delivers a frame and is kept.
  d.sources[capture::Kind::Window] = {
      {5, "Silent", {}},
      {6, "Closed", {kelmo::testing::error_frame(Status::ErrorPermanent)}},
      {7, "Talks", {solid_frame(8, 8, 1, 2, 3)}}};
  const auto started = std::chrono::steady_clock::now();
  const auto list = kelmo_lib::screen::list_sources(true, d.factory());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(without_thumbs(list),
            (std::vector<CaptureSource>{{"screen:0", SourceKind::Screen, "Screen 1", {}},
                                        {"window:7", SourceKind::Window, "Talks", {}}}));
  EXPECT_FALSE(list[0].thumb);
  EXPECT_TRUE(list[1].thumb);
  // Three sources ran out the deadline; none waited for ever.
  EXPECT_GE(took, 3 * 700ms);
  EXPECT_LT(took, 3 * 760ms + 2s);
}

TEST(ScreenListSources, CommandAnswersAJsonArray) {
  FakeDesktop d;
  d.sources[capture::Kind::Screen] = {{0, "HDMI-1", {}}};
  d.missing[capture::Kind::Window] = true;
  kelmo::platform::runtime::Runtime runtime({2, 2});
  std::promise<kelmo::Expected<json::Value>> answer;
  runtime.spawn([&]() -> kelmo::platform::runtime::Task<> {
    auto factory = d.factory();
    answer.set_value(
        co_await kelmo_lib::screen::screen_sources(runtime, false, std::move(factory)));
  });
  auto future = answer.get_future();
  // Checked before get(), which would otherwise block without limit if the command did not answer.
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto result = future.get();
  ASSERT_TRUE(result);
  // A source without a picture still has the thumb key, set to null, so each entry has the same
  // shape for the page.
  EXPECT_EQ(json::write_compact(*result),
            R"([{"id":"screen:0","kind":"screen","title":"HDMI-1","thumb":null}])");
}

}  // namespace

// A source the desktop lets the user pick in a dialog (the Wayland portal's) is listed without a
// picture: making one would open that dialog.
TEST(ScreenListSources, SourceChosenInADialogGetsNoThumbnailAndNoCapture) {
  FakeDesktop d;
  // The last field marks the source as one picked in a dialog. It has a frame ready, so a missing
  // thumbnail shows that the capture was skipped and not that it failed.
  d.sources[capture::Kind::Screen] = {{0, "", {solid_frame(8, 8, 1, 2, 3)}, true}};
  const auto list = kelmo_lib::screen::list_sources(true, d.factory());
  EXPECT_EQ(list, (std::vector<CaptureSource>{{"screen:0", SourceKind::Screen, "Screen 1", {}}}));
  // Not a single pump may happen, since capturing this source is what would bring up the dialog.
  EXPECT_EQ(d.pumps, 0u);
  EXPECT_EQ(d.capturers_made, 2);  // one listing per kind, no thumbnail capturer
}
