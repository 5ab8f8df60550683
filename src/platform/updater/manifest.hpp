#pragma once
// The release manifest: a JSON object with "version" (semantic version, a leading "v" accepted),
// optional "notes" and "pub_date" (RFC 3339), and "platforms", a map from "linux-<arch>" to
// {"url", "signature"}; a "linux-<arch>-appimage" entry wins over "linux-<arch>". The signature is
// the Base64 of the whole minisign signature file.
//
// Pure functions over text; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/semver/semver.hpp"

namespace kelmo::platform::updater {

// One release for this machine, as the manifest describes it.
struct Update {
  std::string version;              // the release's version, without a leading "v"
  std::string current_version;      // the running version it is newer than
  std::optional<std::string> date;  // "pub_date", as published
  std::optional<std::string> body;  // "notes"
  std::string target;               // the "platforms" key the entry came from
  std::string download_url;         // https only
  std::string signature;            // Base64 of the minisign signature file
  std::string raw_json;             // the whole manifest as received
};

// The architecture this program was built for, as manifests name it ("x86_64", "aarch64",
// "i686", "armv7"); empty for any other.
std::string_view machine_arch();

// A semantic version as manifests write it: strict, with one optional leading "v".
kelmo::Expected<semver::Version> parse_release_version(std::string_view text);

// Whether `text` is an RFC 3339 date-time ("2026-12-29T23:00:00Z", "…T23:00:00.5+01:00").
bool is_rfc3339(std::string_view text);

// Reads the manifest and picks the entry for `arch`. `current_version` is left empty. The error
// text says which field is missing or of the wrong type.
kelmo::Expected<Update> read_manifest(std::string_view json, std::string_view arch);

// Reads the manifest and answers whether it offers a version strictly newer than `current`.
kelmo::Expected<std::optional<Update>> newer_release(std::string_view json,
                                                     const semver::Version& current,
                                                     std::string_view arch);

}  // namespace kelmo::platform::updater
