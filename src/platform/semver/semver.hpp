#pragma once
// Semantic versions (semver.org 2.0.0): strict parsing and comparison by precedence.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace kelmo::platform::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers ("rc", "1"); empty when none
  std::vector<std::string> build;  // build-metadata identifiers; empty when none

  // Canonical text: "1.2.3-rc.1+build.5".
  std::string to_string() const;

  // Exact equality, build metadata included.
  friend bool operator==(const Version&, const Version&) = default;
  // Precedence: build metadata is ignored, so versions that differ only in it are equivalent.
  friend std::weak_ordering operator<=>(const Version& a, const Version& b);
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]" strictly: no leading "v", no white space, no leading
// zeros in numbers or numeric pre-release identifiers, no empty identifiers. The error text says
// what is wrong.
kelmo::Expected<Version> parse(std::string_view text);

}  // namespace kelmo::platform::semver
