/*
 * Parses minisign key and signature files into fixed-size arrays and checks Ed25519 signatures
 * with OpenSSL. Both readers work alike: they bound the whole size, cut the text with split_lines,
 * and turn each Base64 line into a record of exact length with decode_record before take copies
 * parts out of it. The decode_ functions for whole files remove an outer Base64 layer and hand
 * over to the readers. verify then needs both parsed results and succeeds only if the data
 * signature and the global signature both hold under the given key.
 */
#include "platform/updater/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/updater/base64.hpp"

namespace kelmo::platform::updater::minisign {
namespace {

// The space after the colon belongs to the prefix, so it does not end up in `trusted_comment`,
// whose bytes take part in the global signature.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// minisign's own line limits: comments of 1024 bytes, trusted comments of 8192.
constexpr std::size_t kCommentLineMax = 1024;
constexpr std::size_t kTrustedLineMax = 8192;
// Both records begin with a 2-byte algorithm tag and an 8-byte key id; the key or signature
// follows at offset 10. That makes 42 bytes for a key and 74 for a signature.
constexpr std::size_t kKeyRecordBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureRecordBytes = 2 + 8 + 64;
// The longest allowed comments plus a margin for the Base64 lines and line ends: 1152 bytes for a
// key file, 9728 for a signature file.
constexpr std::size_t kPublicKeyFileMax = kCommentLineMax + 128;
constexpr std::size_t kSignatureFileMax = kCommentLineMax + kTrustedLineMax + 512;

// Splits `file` into exactly `count` lines ended by "\n" (or "\r\n"); the last line may lack its
// end, and only empty lines may follow. Each line is checked against its length limit and may
// hold neither a carriage return nor a NUL byte.
kelmo::Expected<std::vector<std::string_view>> split_lines(std::string_view file,
                                                           std::span<const std::size_t> limits) {
  // The lines are views into `file` and stay valid only as long as its bytes do.
  std::vector<std::string_view> lines;
  std::string_view rest = file;
  for (std::size_t i = 0; i < limits.size(); ++i) {
    if (rest.empty())
      return kelmo::unexpected(i == 0 ? std::string("it is empty")
                                      : "it ends after line " + std::to_string(i));
    const std::size_t end = rest.find('\n');
    // Without a line feed `end` is npos and substr takes all that is left. If more lines are due,
    // the next round finds `rest` empty and reports the file as cut short.
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // One carriage return is dropped as part of the line end; a second one stays in the line and
    // is refused below. The length limit does not count the line end.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > limits[i])
      return kelmo::unexpected("line " + std::to_string(i + 1) + " is too long");
    // The explicit length 2 is needed: built from the literal alone, the view would stop at the
    // NUL and look for "\r" only.
    if (line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos)
      return kelmo::unexpected("line " + std::to_string(i + 1) + " holds a control character");
    lines.push_back(line);
  }
  if (rest.find_first_not_of("\r\n") != std::string_view::npos)
    return kelmo::unexpected("it goes on after its last line");
  return lines;
}

// N comes from the destination array. Nothing is checked here: `bytes` must hold offset + N bytes,
// which decode_record ensures; for a key, 10 + 32 is exactly the record's 42.
template <std::size_t N>
void take(std::array<std::uint8_t, N>& out, const std::vector<std::uint8_t>& bytes,
          std::size_t offset) {
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
}

// The readers use fixed offsets into the result, so a record that is shorter or longer than `size`
// gives none.
std::optional<std::vector<std::uint8_t>> decode_record(std::string_view line, std::size_t size) {
  auto bytes = decode_base64(line, size);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

// Deleters for unique_ptr, so that each return of ed25519_verify releases its OpenSSL objects.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// `sig` must point at 64 bytes, as its length is not passed along. A failure inside OpenSSL and a
// signature that does not match both give false.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* sig,
                    std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // No digest is named because Ed25519 does its own hashing; OpenSSL wants a null type here and
  // the whole message in one call. EVP_DigestVerify can also return a negative number on an error,
  // hence the comparison with 1.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, message.data(), message.size()) == 1;
}

// These 64 raw bytes, not a hexadecimal text of them, are the message that a prehashed signature
// covers.
std::optional<std::array<std::uint8_t, 64>> blake2b512(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 64> out{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_blake2b512(), nullptr) != 1 ||
      size != out.size())
    return std::nullopt;
  return out;
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  // minisign stores the id little-endian and prints it as a number.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The test comes before the decrement, so `i` runs from 7 down to 0 without wrapping. The bytes
  // 01 02 03 04 05 06 07 08 give "0807060504030201".
  for (std::size_t i = id.size(); i-- > 0;) {
    out += kHex[id[i] >> 4];
    out += kHex[id[i] & 15];
  }
  return out;
}

kelmo::Expected<PublicKey> read_public_key(std::string_view file) {
  if (file.size() > kPublicKeyFileMax) return kelmo::unexpected("the public-key file is too long");
  // The 42 bytes of a key record take 56 Base64 characters, within the limit of 64.
  constexpr std::size_t limits[] = {kCommentLineMax, 64};
  auto lines = split_lines(file, limits);
  if (!lines) return kelmo::unexpected("the public-key file is malformed: " + lines.error());
  if (!(*lines)[0].starts_with(kUntrustedPrefix))
    return kelmo::unexpected("the public-key file does not start with an untrusted comment");
  const auto record = decode_record((*lines)[1], kKeyRecordBytes);
  if (!record) return kelmo::unexpected("the key line is not the Base64 of a minisign key");
  // "ED" is refused here, as it is a tag of signatures only; a key read here verifies both kinds
  // of signature.
  if ((*record)[0] != 'E' || (*record)[1] != 'd')
    return kelmo::unexpected("the key is not an Ed25519 minisign key");
  PublicKey key;
  take(key.key_id, *record, 2);
  take(key.key, *record, 10);
  return key;
}

kelmo::Expected<PublicKey> decode_public_key(std::string_view base64) {
  const auto file = decode_base64(base64, kPublicKeyFileMax);
  if (!file) return kelmo::unexpected("the public key is not Base64 of a public-key file");
  return read_public_key({reinterpret_cast<const char*>(file->data()), file->size()});
}

kelmo::Expected<Signature> read_signature(std::string_view file) {
  if (file.size() > kSignatureFileMax) return kelmo::unexpected("the signature file is too long");
  // The signature record takes 100 Base64 characters and the 64 bytes of the global signature take
  // 88, both within 128.
  constexpr std::size_t limits[] = {kCommentLineMax, 128, kTrustedLineMax, 128};
  auto lines = split_lines(file, limits);
  if (!lines) return kelmo::unexpected("the signature file is malformed: " + lines.error());
  const auto& l = *lines;
  if (!l[0].starts_with(kUntrustedPrefix))
    return kelmo::unexpected("the signature file does not start with an untrusted comment");
  const auto record = decode_record(l[1], kSignatureRecordBytes);
  if (!record)
    return kelmo::unexpected("the signature line is not the Base64 of a minisign signature");
  // The two tags differ only in the case of the second letter. The one found decides whether
  // verify checks the data or its hash.
  Signature sig;
  if ((*record)[0] == 'E' && (*record)[1] == 'd')
    sig.algorithm = Algorithm::Ed25519;
  else if ((*record)[0] == 'E' && (*record)[1] == 'D')
    sig.algorithm = Algorithm::Ed25519Prehashed;
  else
    return kelmo::unexpected("the signature algorithm is neither Ed nor ED");
  take(sig.key_id, *record, 2);
  take(sig.signature, *record, 10);
  if (!l[2].starts_with(kTrustedPrefix))
    return kelmo::unexpected("the third line of the signature file is not a trusted comment");
  // Kept byte for byte: verify rebuilds the signed message from it, so trimming it would make the
  // global signature fail.
  sig.trusted_comment = std::string(l[2].substr(kTrustedPrefix.size()));
  const auto global = decode_record(l[3], 64);
  if (!global) return kelmo::unexpected("the global signature is not the Base64 of 64 bytes");
  take(sig.global_signature, *global, 0);
  return sig;
}

kelmo::Expected<Signature> decode_signature(std::string_view base64) {
  const auto file = decode_base64(base64, kSignatureFileMax);
  if (!file) return kelmo::unexpected("the signature is not Base64 of a signature file");
  return read_signature({reinterpret_cast<const char*>(file->data()), file->size()});
}

kelmo::Expected<void> verify(const PublicKey& key, const Signature& signature,
                             std::span<const std::uint8_t> data) {
  // Comparing the ids first gives an error that names both keys when the wrong one is configured.
  // Equal ids prove nothing yet; the proof lies in the two checks below.
  if (signature.key_id != key.key_id)
    return kelmo::unexpected("the package was signed with key " + key_id_text(signature.key_id) +
                             ", not with the updater’s key " + key_id_text(key.key_id));
  bool ok = false;
  if (signature.algorithm == Algorithm::Ed25519Prehashed) {
    const auto hash = blake2b512(data);
    if (!hash) return kelmo::unexpected("BLAKE2b-512 is not available in this OpenSSL");
    ok = ed25519_verify(key.key, signature.signature.data(), *hash);
  } else {
    ok = ed25519_verify(key.key, signature.signature.data(), data);
  }
  if (!ok) return kelmo::unexpected("the package does not match its signature");

  // The global signature covers the 64 signature bytes followed by the comment without its prefix:
  // a comment of 20 bytes makes a message of 84. This ties the comment to this one signature.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519_verify(key.key, signature.global_signature.data(), global))
    return kelmo::unexpected("the signature’s trusted comment does not match its global signature");
  return {};
}

}  // namespace kelmo::platform::updater::minisign
