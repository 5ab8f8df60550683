#pragma once
// Small helpers shared by the context tests.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelmo::testing {

// A file below the source root, whole; nothing when it cannot be read.
std::optional<std::vector<std::uint8_t>> read_source_file(const std::string& relative);

// Standard Base64 with padding; nothing on any malformed input.
std::optional<std::vector<std::uint8_t>> base64_decode(const std::string& text);

}  // namespace kelmo::testing
