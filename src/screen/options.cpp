/*
 * Reads the page's options in object or array form through one record description, and derives a
 * share's settings from them with defaults and limits.
 */
#include "screen/options.hpp"

#include <algorithm>

namespace kelmo_lib::screen {

namespace json = kelmo::platform::json;

namespace {
constexpr auto kRecord = json_record(std::type_identity<ShareOptions>{});
}

json::Read<ShareOptions> read_share_options_map(const json::Value::object_t& members) {
  return json::read_record_object(kRecord, members);
}

json::Read<ShareOptions> read_share_options_seq(const json::Value::array_t& elements) {
  return json::read_record_array(kRecord, elements);
}

std::optional<std::size_t> read_share_options_field(std::string_view key) {
  return json::field_index(kRecord, key);
}

ShareSettings share_settings(const ShareOptions& options) {
  ShareSettings out;
  // Absent keeps 30; 0 becomes 5 and 240 becomes 120.
  if (options.fps) out.frame_rate = std::clamp(*options.fps, kMinFrameRate, kMaxFrameRate);
  // The width decides: when it is absent or 0, the nominal size stays 1920×1080 whatever the
  // height.
  if (options.width && *options.width != 0) {
    out.nominal = {*options.width, options.height.value_or(0)};
  }
  out.requested_width = options.width.value_or(0);
  out.requested_height = options.height.value_or(0);
  if (options.bitrate) out.max_bitrate = std::clamp(*options.bitrate, kMinBitrate, kMaxBitrate);
  return out;
}

}  // namespace kelmo_lib::screen
