#pragma once
// The options of `screen_start` as the page sends them, and the values a share derives from them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/json/reader.hpp"
#include "platform/json/value.hpp"
#include "platform/media/video_source.hpp"

namespace kelmo_lib::screen {

// Fields in declared order (the array form's order).
struct ShareOptions {
  std::string sourceId;
  std::string url;
  std::string token;
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  std::optional<uint32_t> fps;
  std::optional<uint64_t> bitrate;
  std::optional<bool> motion;  // accepted; has no effect

  bool operator==(const ShareOptions&) const = default;
};

// sourceId, url and token required; the rest optional, null counting as absent. An array must hold
// all eight.
constexpr auto json_record(std::type_identity<ShareOptions>) {
  namespace json = kelmo::platform::json;
  return json::record<ShareOptions>(
      "ShareOptions", json::required("sourceId", &ShareOptions::sourceId),
      json::required("url", &ShareOptions::url), json::required("token", &ShareOptions::token),
      json::optional("width", &ShareOptions::width),
      json::optional("height", &ShareOptions::height), json::optional("fps", &ShareOptions::fps),
      json::optional("bitrate", &ShareOptions::bitrate),
      json::optional("motion", &ShareOptions::motion));
}

// The object form. Pure.
kelmo::platform::json::Read<ShareOptions> read_share_options_map(
    const kelmo::platform::json::Value::object_t& members);
// The array form. Pure.
kelmo::platform::json::Read<ShareOptions> read_share_options_seq(
    const kelmo::platform::json::Value::array_t& elements);
// A key's field number in declared order; none for a key that is ignored. Pure.
std::optional<std::size_t> read_share_options_field(std::string_view key);

inline constexpr uint32_t kMinFrameRate = 5;
inline constexpr uint32_t kMaxFrameRate = 120;
inline constexpr uint32_t kDefaultFrameRate = 30;
inline constexpr uint64_t kMinBitrate = 500'000;
inline constexpr uint64_t kMaxBitrate = 40'000'000;
inline constexpr uint64_t kDefaultBitrate = 6'000'000;
inline constexpr kelmo::platform::media::VideoResolution kDefaultNominalSize{1920, 1080};

// What a start derives from its options.
struct ShareSettings {
  uint32_t frame_rate = kDefaultFrameRate;
  kelmo::platform::media::VideoResolution nominal = kDefaultNominalSize;  // the video source's
  // Bounds for the capture thread's scaling as the page sent them; 0 for none.
  uint32_t requested_width = 0;
  uint32_t requested_height = 0;
  uint64_t max_bitrate = kDefaultBitrate;

  bool operator==(const ShareSettings&) const = default;
};

ShareSettings share_settings(const ShareOptions& options);

}  // namespace kelmo_lib::screen
