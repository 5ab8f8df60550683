#pragma once
// The updater: checks a release manifest over HTTPS, downloads this machine's package, verifies
// its minisign signature with the configured public key, and installs it over the running
// AppImage. The manifest format is in "platform/updater/manifest.hpp".
//
// An Updater is immutable once built: every method may be called from any thread, also at the
// same time. check() and download() block on the network (run them on a blocking pool); install()
// blocks on the disk.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "platform/updater/manifest.hpp"

namespace kelmo::platform::updater {

// Manifest: 1 MiB. Package: 512 MiB; more, declared or sent, is an error before it fills memory.
inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxPackageBytes = std::size_t{512} << 20;

struct Error {
  enum class Kind {
    Configuration,  // the updater could not be built (public key, running version)
    Network,        // a request failed: connection, certificate, status, size, stall
    Manifest,       // the manifest is malformed or has no entry for this machine
    Signature,      // the signature is malformed or does not verify the package
    Install,        // the package could not be put in place; the old program is untouched
  };
  Kind kind = Kind::Configuration;
  std::string text;  // readable, for the user and the log
};

template <class T>
using Result = kelmo::Expected<T, Error>;

struct Options {
  // Manifest URLs, https only, asked in order until one gives a readable manifest.
  std::vector<std::string> endpoints;
  // Base64 of a minisign public-key file (its comment line and key line).
  std::string pubkey;
  // The running version, a semantic version.
  std::string current_version;
  // The architecture whose "platforms" entry is picked; this machine's by default.
  std::string arch = std::string(machine_arch());
  // No data for this long ends a request with an error.
  std::chrono::seconds stall_timeout{60};
  // PEM file of the CAs to trust instead of the system's store (for tests with a CA of their own).
  std::optional<std::string> ca_file;
};

class Updater {
 public:
  // Fails when the key is not the Base64 of a minisign public-key file, when the running version
  // is not a semantic version, or when there is no endpoint.
  static Result<Updater> build(Options options);

  ~Updater();
  Updater(Updater&&) noexcept;
  Updater& operator=(Updater&&) noexcept;

  // Fetches the manifest and answers this machine's release when its version is strictly newer
  // than the running one (semantic-version precedence), none otherwise.
  Result<std::optional<Update>> check() const;

  // Fetches the release's package (Accept: application/octet-stream; a status outside 200–299 is
  // an error naming it) and answers its bytes once they verify against the release's signature.
  Result<std::vector<std::uint8_t>> download(const Update& update) const;

  // Puts verified package bytes in place of the AppImage that the environment variable APPIMAGE
  // names (a symbolic link is followed to its target), keeping the old file's mode. On an error
  // the old file is untouched.
  Result<void> install(const Update& update, const std::vector<std::uint8_t>& bytes) const;

 private:
  struct impl;
  explicit Updater(std::unique_ptr<impl> impl);
  std::unique_ptr<impl> m_impl;
};

}  // namespace kelmo::platform::updater
