#pragma once
// Programs a test runs (Xvfb, dbus-daemon, node, ...): found on PATH, and a missing one is a test
// failure that names it. A developer without them may turn that into a skip with
// KELMO_ALLOW_SKIP=1; the test command never sets it.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace kelmo::testing {

// The first executable `program` in a folder of PATH.
inline std::optional<std::filesystem::path> find_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::filesystem::path candidate =
        std::filesystem::path(rest.substr(0, colon)) / std::string(program);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

inline bool on_path(std::string_view program) { return find_on_path(program).has_value(); }

// The ones of `programs` not on PATH, joined by ", "; empty when all are there.
inline std::string missing_tools(std::initializer_list<std::string_view> programs) {
  std::string missing;
  for (std::string_view program : programs) {
    if (on_path(program)) continue;
    if (!missing.empty()) missing += ", ";
    missing += program;
  }
  return missing;
}

inline bool skips_allowed() {
  const char* allow = std::getenv("KELMO_ALLOW_SKIP");
  return allow && std::string_view(allow) == "1";
}

inline std::string missing_tools_text(const std::string& missing) {
  return "missing " + missing + " on PATH (scripts/install-deps.sh --test installs it)";
}

}  // namespace kelmo::testing

// Ends the current test unless every program named is on PATH: a failure naming the missing
// ones, or a skip when skips are allowed. Use in a test body or a fixture's SetUp, after
// including GoogleTest.
#define KELMO_REQUIRE_TOOLS(...)                                                         \
  if (const std::string kelmo_missing_ = ::kelmo::testing::missing_tools({__VA_ARGS__}); \
      kelmo_missing_.empty()) {                                                          \
  } else if (::kelmo::testing::skips_allowed())                                          \
    GTEST_SKIP() << ::kelmo::testing::missing_tools_text(kelmo_missing_);                \
  else                                                                                   \
    GTEST_FAIL() << ::kelmo::testing::missing_tools_text(kelmo_missing_)
