// libFuzzer target for the updater's readers of outside input. The first byte chooses the reader
// (release manifest, public-key file or its Base64, signature file or its Base64, RFC 3339 date);
// the rest is what a server or a build setting hands it. A read that succeeds must give what its
// callers rely on, and a signature that reads is also verified.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/updater/base64.hpp"
#include "platform/updater/manifest.hpp"
#include "platform/updater/minisign.hpp"

namespace {

namespace updater = kelmo::platform::updater;
namespace minisign = kelmo::platform::updater::minisign;

void check(bool ok) {
  if (!ok) std::abort();
}

std::string encode(std::string_view bytes) {
  static constexpr char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 3; ++j)
      v = (v << 8) | (j < n ? static_cast<std::uint8_t>(bytes[i + j]) : 0);
    for (std::size_t j = 0; j < 4; ++j) out += j <= n ? kChars[(v >> (18 - 6 * j)) & 63] : '=';
  }
  return out;
}

// Only one text decodes to given bytes: decoding and encoding again gives the input back.
void check_base64(std::string_view text) {
  const auto bytes = updater::decode_base64(text, text.size());
  if (bytes) check(encode({reinterpret_cast<const char*>(bytes->data()), bytes->size()}) == text);
}

void check_signature(const kelmo::Expected<minisign::Signature>& sig, std::string_view data) {
  if (!sig) {
    check(!sig.error().empty());
    return;
  }
  check(sig->trusted_comment.size() <= 8192);
  check(sig->trusted_comment.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
  minisign::PublicKey key;
  key.key_id = sig->key_id;
  const auto verdict = minisign::verify(
      key, *sig, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  check(verdict || !verdict.error().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 6) {
    case 0: {
      const auto update = updater::read_manifest(input, "x86_64");
      if (!update) break;
      check(update->download_url.starts_with("https://"));
      check(!update->signature.empty());
      check(update->target == "linux-x86_64" || update->target == "linux-x86_64-appimage");
      check(updater::parse_release_version(update->version).has_value());
      check(!update->date || updater::is_rfc3339(*update->date));
      const auto newer = updater::newer_release(input, {0, 4, 0, {}, {}}, "x86_64");
      check(newer.has_value());
      break;
    }
    case 1: {
      const auto key = minisign::read_public_key(input);
      check(key || !key.error().empty());
      break;
    }
    case 2: {
      check_base64(input);
      const auto key = minisign::decode_public_key(input);
      check(key || !key.error().empty());
      break;
    }
    case 3:
      check_signature(minisign::read_signature(input), input);
      break;
    case 4:
      check_base64(input);
      check_signature(minisign::decode_signature(input), input);
      break;
    case 5:
      updater::is_rfc3339(input);
      break;
  }
  return 0;
}
