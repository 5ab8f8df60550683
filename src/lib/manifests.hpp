#pragma once
// The permission manifests carried in the application context: the application's own commands
// under "__app-acl__", the framework's command groups under "core" and "core:*", and the plug-ins
// "opener", "updater" and "window-state". They are data: which command a page may call is decided
// by the command authority's resolved table, not from here.
//
// Our framework gives pages no commands of its own, so its manifests hold no permissions and an
// empty default set ("core" gathering the nine others' defaults). Of the plug-ins only the opener
// has a page command, `open_url`, with the scope-only "allow-default-urls"; the updater and
// window-state plug-ins are driven from native code alone.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"

namespace kelmo_lib {

// The application's page commands, in byte order.
inline constexpr std::array<std::string_view, 8> kAppCommands = {
    "detect_icon", "detect_set_list", "screen_sources", "screen_start",
    "screen_stop", "update_check",    "update_install", "update_status",
};

inline constexpr std::string_view kAppManifest = "__app-acl__";

struct Permission {
  std::string identifier;  // its key in the manifest
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  std::optional<std::string> description;
  std::optional<std::vector<kelmo::platform::json::Value>> scope_allowed;
  std::optional<std::vector<kelmo::platform::json::Value>> scope_denied;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::uint64_t> version;  // nonzero when present

  bool operator==(const Permission&) const = default;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // Identifiers of the same manifest, or "<manifest>:default" references, in listed order.
  std::vector<std::string> permissions;

  bool operator==(const PermissionSet&) const = default;
};

struct Manifest {
  std::optional<PermissionSet> default_set;
  std::optional<kelmo::platform::json::Value> global_scope_schema;
  std::map<std::string, Permission, std::less<>> permissions;  // by identifier, byte order
  std::map<std::string, PermissionSet, std::less<>> permission_sets;

  bool operator==(const Manifest&) const = default;
};

using ManifestMap = std::map<std::string, Manifest, std::less<>>;  // by key, byte order

// "allow-" / "deny-" + the command name with every "_" written as "-".
std::string permission_identifier(std::string_view prefix, std::string_view command);

// The application's manifest, derived from kAppCommands: an allow and a deny permission each.
Manifest app_manifest();

// All 14 manifests. Pure; any thread.
ManifestMap permission_manifests();

// A permission by manifest key and identifier; null when either is absent.
const Permission* find_permission(const ManifestMap& manifests, std::string_view manifest,
                                  std::string_view identifier);

}  // namespace kelmo_lib
