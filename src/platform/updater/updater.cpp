/*
 * Joins the network, manifest, signature and install steps of an update and gives each failure its
 * Error kind. build parses the key and the running version once, and the other methods only read
 * that state. The calls belong in the order check, download with the Update it answered, then
 * install with the bytes that download answered: install does no verification of its own and
 * relies on download having done it.
 */
#include "platform/updater/updater.hpp"

#include <cstdlib>

#include "platform/updater/http.hpp"
#include "platform/updater/install.hpp"
#include "platform/updater/minisign.hpp"

namespace kelmo::platform::updater {
namespace {

Error error(Error::Kind kind, std::string text) { return Error{kind, std::move(text)}; }

}  // namespace

struct Updater::impl {
  Options options;
  minisign::PublicKey key;
  semver::Version current;
};

Updater::Updater(std::unique_ptr<impl> impl) : m_impl(std::move(impl)) {}
// Defaulted here and not in the header because unique_ptr needs the complete impl to delete it.
Updater::~Updater() = default;
// Moving leaves the source without state: it may then only be destroyed or assigned to, as the
// other methods dereference `m_impl`.
Updater::Updater(Updater&&) noexcept = default;
Updater& Updater::operator=(Updater&&) noexcept = default;

Result<Updater> Updater::build(Options options) {
  auto key = minisign::decode_public_key(options.pubkey);
  if (!key)
    return kelmo::unexpected(
        error(Error::Kind::Configuration,
              "The updater’s public key is not the Base64 of a minisign public-key file: " +
                  key.error()));
  auto current = semver::parse(options.current_version);
  if (!current)
    return kelmo::unexpected(
        error(Error::Kind::Configuration, "The running version is invalid: " + current.error()));
  if (options.endpoints.empty())
    return kelmo::unexpected(error(Error::Kind::Configuration, "The updater has no endpoint"));
  // `options` may be moved only now, after the key, the version and the endpoints have been read
  // from it.
  auto state = std::make_unique<impl>(impl{std::move(options), *key, std::move(*current)});
  return Updater(std::move(state));
}

Result<std::optional<Update>> Updater::check() const {
  const Options& o = m_impl->options;
  // Holds the error of the latest endpoint that failed: if all of three fail, the third one's is
  // answered. build refuses an empty list, so it is set whenever the loop runs out.
  Error last;
  for (const std::string& endpoint : o.endpoints) {
    auto body = http::get({endpoint, "application/json", "manifest", kMaxManifestBytes, "1 MiB",
                           o.stall_timeout, o.ca_file});
    if (!body) {
      last = error(Error::Kind::Network, body.error());
      continue;
    }
    const std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
    auto release = newer_release(text, m_impl->current, o.arch);
    if (!release) {
      last = error(Error::Kind::Manifest, release.error());
      continue;
    }
    // The first readable manifest decides, even if it offers nothing newer; the endpoints after it
    // are not asked.
    return std::move(*release);
  }
  return kelmo::unexpected(std::move(last));
}

Result<std::vector<std::uint8_t>> Updater::download(const Update& update) const {
  const Options& o = m_impl->options;
  // A malformed signature is found before the package is fetched.
  auto signature = minisign::decode_signature(update.signature);
  if (!signature)
    return kelmo::unexpected(
        error(Error::Kind::Signature, "Invalid update signature: " + signature.error()));
  auto bytes = http::get({update.download_url, "application/octet-stream", "package",
                          kMaxPackageBytes, "512 MiB", o.stall_timeout, o.ca_file});
  if (!bytes) return kelmo::unexpected(error(Error::Kind::Network, bytes.error()));
  if (auto ok = minisign::verify(m_impl->key, *signature, *bytes); !ok)
    return kelmo::unexpected(
        error(Error::Kind::Signature, "Update signature check failed: " + ok.error()));
  return std::move(*bytes);
}

Result<void> Updater::install(const Update& update, const std::vector<std::uint8_t>& bytes) const {
  // The AppImage runtime sets this variable. A program started in another way has none, and
  // install then fails before it touches a file.
  const char* appimage = std::getenv("APPIMAGE");
  const std::string prefix = "Could not install update " + update.version + ": ";
  if (!appimage || *appimage == '\0')
    return kelmo::unexpected(
        error(Error::Kind::Install, prefix + "APPIMAGE does not name the running AppImage"));
  if (auto ok = replace_file(appimage, bytes); !ok)
    return kelmo::unexpected(error(Error::Kind::Install, prefix + ok.error()));
  return {};
}

}  // namespace kelmo::platform::updater
