#pragma once
// Base64 of RFC 4648: the standard alphabet ("+" and "/") with "=" padding. Pure; any thread.

#include <cstdint>
#include <span>
#include <string>

namespace kelmo::platform::codec {

std::string base64_encode(std::span<const uint8_t> bytes);

}  // namespace kelmo::platform::codec
