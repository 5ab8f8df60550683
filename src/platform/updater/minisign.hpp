#pragma once
// minisign public keys and signatures: strict, bounded readers and verification (Ed25519 over
// the data, or over its BLAKE2b-512 hash for prehashed signatures; then the global signature over
// the signature and the trusted comment). Untrusted comments are read past and never trusted.
//
// Pure functions over bytes; any thread.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kelmo::platform::updater::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class Algorithm {
  Ed25519,           // "Ed": the signature covers the data itself
  Ed25519Prehashed,  // "ED": the signature covers the BLAKE2b-512 hash of the data
};

struct Signature {
  Algorithm algorithm = Algorithm::Ed25519Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// A key id as minisign prints it: 16 upper-case hexadecimal digits.
std::string key_id_text(const KeyId& id);

// The text of a public-key file: the untrusted comment line, then the key line.
kelmo::Expected<PublicKey> read_public_key(std::string_view file);
// The Base64 of a public-key file, the form the updater is configured with.
kelmo::Expected<PublicKey> decode_public_key(std::string_view base64);

// The text of a signature file: untrusted comment, signature, trusted comment, global signature.
kelmo::Expected<Signature> read_signature(std::string_view file);
// The Base64 of a signature file, the form release manifests carry.
kelmo::Expected<Signature> decode_signature(std::string_view base64);

// Checks that `signature` was made by `key` over `data`, trusted comment included.
kelmo::Expected<void> verify(const PublicKey& key, const Signature& signature,
                             std::span<const std::uint8_t> data);

}  // namespace kelmo::platform::updater::minisign
