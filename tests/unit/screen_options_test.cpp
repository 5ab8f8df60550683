// Source ids, share options as the page sends them, and what a start derives from them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/json/value.hpp"
#include "screen/options.hpp"
#include "screen/share.hpp"
#include "screen/source_id.hpp"

namespace {

namespace json = kelmo::platform::json;
namespace livekit = kelmo::platform::livekit;
using kelmo_lib::screen::parse_source_id;
using kelmo_lib::screen::ShareOptions;
using kelmo_lib::screen::ShareSettings;
using kelmo_lib::screen::SourceId;
using kelmo_lib::screen::SourceKind;

// An expected value of nullopt means the text must be refused.
struct IdCase {
  std::string text;
  std::optional<SourceId> expected;
};

TEST(ScreenSourceId, ParsesEveryAcceptedFormAndRefusesTheRest) {
  // The number takes one optional plus and any leading zeros, up to the largest unsigned 64-bit
  // value: 18446744073709551615 is read, and one more is refused rather than wrapped to 0. The
  // kind is matched by exact case and nothing may surround the id. The last row passes its length
  // of 9 explicitly to keep the trailing NUL; without it the string would end after "screen:1",
  // which is a valid id.
  const IdCase cases[] = {
      {"screen:0", SourceId{SourceKind::Screen, 0}},
      {"window:812", SourceId{SourceKind::Window, 812}},
      {"window:+42", SourceId{SourceKind::Window, 42}},
      {"screen:007", SourceId{SourceKind::Screen, 7}},
      {"screen:18446744073709551615", SourceId{SourceKind::Screen, 18446744073709551615ull}},
      {"window:+00018446744073709551615", SourceId{SourceKind::Window, 18446744073709551615ull}},
      {"screen:18446744073709551616", std::nullopt},
      {"screen:99999999999999999999", std::nullopt},
      {"Screen:1", std::nullopt},
      {"WINDOW:1", std::nullopt},
      {"screen1", std::nullopt},
      {"screens:1", std::nullopt},
      {"scree:1", std::nullopt},
      {":1", std::nullopt},
      {"", std::nullopt},
      {"screen:", std::nullopt},
      {"screen:+", std::nullopt},
      {"screen:-", std::nullopt},
      {"screen:-1", std::nullopt},
      {"screen:++1", std::nullopt},
      {"screen:+-1", std::nullopt},
      {"screen: 1", std::nullopt},
      {"screen:1 ", std::nullopt},
      {"screen:1:2", std::nullopt},
      {"screen:1a", std::nullopt},
      {"screen:0x1", std::nullopt},
      {"a:screen:1", std::nullopt},
      {" screen:1", std::nullopt},
      {std::string("screen:1\0", 9), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_source_id(c.text), c.expected) << "\"" << c.text << "\"";
  }
}

TEST(ScreenSourceId, TextFormReadsBack) {
  // The smallest and the largest number are taken through format and parse, which must give back
  // the same id.
  for (SourceId id :
       {SourceId{SourceKind::Screen, 0}, SourceId{SourceKind::Window, 18446744073709551615ull}}) {
    EXPECT_EQ(parse_source_id(kelmo_lib::screen::format_source_id(id)), id);
  }
  // The round trip alone would pass for any spelling the parser accepts, such as "window:+812", so
  // the exact text is pinned as well.
  EXPECT_EQ(kelmo_lib::screen::format_source_id({SourceKind::Window, 812}), "window:812");
}

struct OptionsCase {
  std::string json_text;
  // Either the options read, or the reader's error text.
  std::optional<ShareOptions> expected;
  // Compared only when expected is empty; rows that read successfully leave it blank.
  std::string error;
};

// Only the three required fields are set. The five optional ones stay empty, which is what a row
// expects when its JSON leaves them out or gives null.
ShareOptions base() { return ShareOptions{"window:5", "wss://x", "tok", {}, {}, {}, {}, {}}; }
// Edits a fresh copy of base(), so a row names just the fields that differ and no row affects
// another.
ShareOptions with(std::function<void(ShareOptions&)> edit) {
  auto o = base();
  edit(o);
  return o;
}

TEST(ScreenShareOptions, ReadsBothFormsWithTheirErrors) {
  // Unknown keys are skipped, and keys match by case: "Fps" with the string "x" does no harm,
  // while a repeated "fps" is an error. When several required fields are missing, the first in
  // declared order is named, so {} reports sourceId. Width 4294967296 is one past the 32-bit
  // range. The array form needs exactly 8 elements, with null holding the place of an absent
  // option, so 3 and 9 are both refused.
  const OptionsCase cases[] = {
      {R"({"sourceId":"window:5","url":"wss://x","token":"tok"})", base(), ""},
      {R"({"token":"tok","url":"wss://x","sourceId":"window:5","extra":[1,2],"Fps":"x"})", base(),
       ""},
      {R"({"sourceId":"window:5","url":"wss://x","token":"tok","width":null,"height":null,"fps":null,"bitrate":null,"motion":null})",
       base(), ""},
      {R"({"sourceId":"window:5","url":"wss://x","token":"tok","width":1280,"height":720,"fps":60,"bitrate":18446744073709551615,"motion":true})",
       with([](ShareOptions& o) {
         o.width = 1280;
         o.height = 720;
         o.fps = 60;
         // The reader takes the full 64-bit range; limiting the bitrate is left to share_settings,
         // tested further down.
         o.bitrate = 18446744073709551615ull;
         o.motion = true;
       }),
       ""},
      {R"({"url":"wss://x","token":"tok"})", std::nullopt, "missing field `sourceId`"},
      {R"({"sourceId":"window:5","token":"tok"})", std::nullopt, "missing field `url`"},
      {R"({"sourceId":"window:5","url":"wss://x"})", std::nullopt, "missing field `token`"},
      {R"({})", std::nullopt, "missing field `sourceId`"},
      {R"({"sourceId":"window:5","url":"wss://x","token":"tok","fps":1,"fps":2})", std::nullopt,
       "duplicate field `fps`"},
      {R"({"sourceId":"window:5","url":"wss://x","token":"tok","fps":-1})", std::nullopt,
       "invalid value: integer `-1`, expected u32"},
      {R"({"sourceId":"window:5","url":"wss://x","token":"tok","fps":30.5})", std::nullopt,
       "invalid type: floating point `30.5`, expected u32"},
      {R"({"sourceId":"window:5","url":"wss://x","token":"tok","width":4294967296})", std::nullopt,
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"sourceId":"window:5","url":"wss://x","token":"tok","motion":1})", std::nullopt,
       "invalid type: integer `1`, expected a boolean"},
      {R"({"sourceId":5,"url":"wss://x","token":"tok"})", std::nullopt,
       "invalid type: integer `5`, expected a string"},
      {R"(["window:5","wss://x","tok",null,null,null,null,null])", base(), ""},
      {R"(["window:5","wss://x","tok",1280,null,30,6000000,false])", with([](ShareOptions& o) {
         // Elements are assigned by position: the fourth, 1280, is the width, the fifth is null
         // and leaves height empty, and the sixth, 30, is the frame rate. The final false has to
         // arrive as a set value, distinct from an absent motion.
         o.width = 1280;
         o.fps = 30;
         o.bitrate = 6000000;
         o.motion = false;
       }),
       ""},
      {R"(["window:5","wss://x","tok"])", std::nullopt,
       "invalid length 3, expected struct ShareOptions with 8 elements"},
      {R"(["window:5","wss://x","tok",null,null,null,null,null,null])", std::nullopt,
       "invalid length 9, expected fewer elements in array"},
      {R"(["window:5","wss://x","tok",null,null,-1,null,null])", std::nullopt,
       "invalid value: integer `-1`, expected u32"},
      {R"("window:5")", std::nullopt,
       "invalid type: string \"window:5\", expected struct ShareOptions"},
      {R"(null)", std::nullopt, "invalid type: null, expected struct ShareOptions"},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.json_text);
    // A row whose text is not JSON at all would be a mistake in the table, so it ends the test
    // here instead of passing for a refusal by the reader.
    ASSERT_TRUE(value) << c.json_text;
    auto read = json::read<ShareOptions>(*value);
    if (c.expected) {
      // Asserted rather than expected, because the next line dereferences the result.
      ASSERT_TRUE(read) << c.json_text << ": " << read.error();
      EXPECT_EQ(*read, *c.expected) << c.json_text;
    } else {
      ASSERT_FALSE(read) << c.json_text;
      EXPECT_EQ(read.error(), c.error) << c.json_text;
    }
    // The object and array readers are the same reader.
    if (value->is_object()) {
      // Calling the form's own reader must succeed or fail just as the general read did. Only the
      // outcome is compared, since the values and error texts were checked above. The string and
      // null rows match neither branch.
      auto direct =
          kelmo_lib::screen::read_share_options_map(value->get_ref<const json::Value::object_t&>());
      EXPECT_EQ(bool(direct), bool(read)) << c.json_text;
    } else if (value->is_array()) {
      auto direct =
          kelmo_lib::screen::read_share_options_seq(value->get_ref<const json::Value::array_t&>());
      EXPECT_EQ(bool(direct), bool(read)) << c.json_text;
    }
  }
}

// These numbers are also the positions in the array form, so reordering the fields would change
// what an array from the page means.
TEST(ScreenShareOptions, FieldNumbersFollowTheDeclaredOrder) {
  const std::pair<const char*, std::optional<size_t>> cases[] = {
      {"sourceId", 0},
      {"url", 1},
      {"token", 2},
      {"width", 3},
      {"height", 4},
      {"fps", 5},
      {"bitrate", 6},
      {"motion", 7},
      {"sourceid", std::nullopt},
      {"", std::nullopt},
      {"extra", std::nullopt},
  };
  // An unknown key gives nullopt rather than an error, which fits the reader skipping keys such as
  // "extra". The lookup is by exact case, so "sourceid" is unknown too.
  for (const auto& [key, index] : cases) {
    EXPECT_EQ(kelmo_lib::screen::read_share_options_field(key), index) << key;
  }
}

struct SettingsCase {
  ShareOptions options;
  ShareSettings expected;
};

TEST(ScreenShareSettings, ClampsAndSizes) {
  // Starts from base() and sets the four fields the settings depend on here; {} leaves one absent.
  auto opts = [](std::optional<uint32_t> w, std::optional<uint32_t> h, std::optional<uint32_t> fps,
                 std::optional<uint64_t> bitrate) {
    auto o = base();
    o.width = w;
    o.height = h;
    o.fps = fps;
    o.bitrate = bitrate;
    return o;
  };
  // Absent values become 30 frames per second and 6'000'000 bits. Given ones are clamped to 5 to
  // 120 and 500'000 to 40'000'000, so 4 becomes 5 and 1000 becomes 120, while the limits
  // themselves pass unchanged. The width decides the size pair: when it is absent or 0 the pair is
  // 1920 by 1080 even if a height of 720 was given, and 1280 without a height gives 1280 by 0. The
  // two numbers after the pair keep the request, with 0 for absent.
  const SettingsCase cases[] = {
      {opts({}, {}, {}, {}), {30, {1920, 1080}, 0, 0, 6'000'000}},
      {opts({}, {}, 0, 1), {5, {1920, 1080}, 0, 0, 500'000}},
      {opts({}, {}, 4, 499'999), {5, {1920, 1080}, 0, 0, 500'000}},
      {opts({}, {}, 5, 500'000), {5, {1920, 1080}, 0, 0, 500'000}},
      {opts({}, {}, 120, 40'000'000), {120, {1920, 1080}, 0, 0, 40'000'000}},
      {opts({}, {}, 1000, 1'000'000'000), {120, {1920, 1080}, 0, 0, 40'000'000}},
      {opts({}, {}, 60, 2'500'000), {60, {1920, 1080}, 0, 0, 2'500'000}},
      {opts(1280, {}, {}, {}), {30, {1280, 0}, 1280, 0, 6'000'000}},
      {opts(1280, 720, {}, {}), {30, {1280, 720}, 1280, 720, 6'000'000}},
      {opts(0, 720, {}, {}), {30, {1920, 1080}, 0, 720, 6'000'000}},
      {opts({}, 720, {}, {}), {30, {1920, 1080}, 0, 720, 6'000'000}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kelmo_lib::screen::share_settings(c.options), c.expected)
        << "width " << c.options.width.value_or(0) << " height " << c.options.height.value_or(0)
        << " fps " << c.options.fps.value_or(0) << " bitrate " << c.options.bitrate.value_or(0);
  }
}

TEST(ScreenShareSettings, PublishAndRoomOptions) {
  // The frame rate and bitrate passed in must come out as the encoder's limits; codec, simulcast
  // and source are fixed choices that don't come from the settings.
  const auto publish =
      kelmo_lib::screen::share_publish_options({60, {1280, 720}, 1280, 720, 2'500'000});
  ASSERT_TRUE(publish.video_encoding);
  EXPECT_EQ(publish.video_encoding->max_bitrate, 2'500'000u);
  EXPECT_EQ(publish.video_encoding->max_framerate, 60.0);
  EXPECT_EQ(publish.video_codec, livekit::VideoCodec::VP9);
  EXPECT_FALSE(publish.simulcast);
  EXPECT_EQ(publish.source, livekit::TrackSource::ScreenShare);

  const auto room = kelmo_lib::screen::share_room_options();
  // Comparing against a default-constructed value keeps the test valid if the library's defaults
  // change. Of the fields checked here, only auto_subscribe is pinned to a value of its own.
  const livekit::RoomOptions defaults;
  EXPECT_FALSE(room.auto_subscribe);
  EXPECT_EQ(room.adaptive_stream, defaults.adaptive_stream);
  EXPECT_EQ(room.connect_timeout, defaults.connect_timeout);
  EXPECT_EQ(room.tls_ca_file, defaults.tls_ca_file);
}

}  // namespace
