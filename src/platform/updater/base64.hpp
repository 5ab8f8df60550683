#pragma once
// Strict Base64 (RFC 4648, standard alphabet, padded), as minisign writes it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kelmo::platform::updater {

// Decodes `text`, refusing white space, a missing or misplaced padding, bits left over after the
// last byte, and anything that would decode to more than `max_bytes`. None when refused.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text,
                                                       std::size_t max_bytes);

}  // namespace kelmo::platform::updater
