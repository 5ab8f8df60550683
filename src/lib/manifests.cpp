/*
 * Builds the permission manifests as plain data. permission_manifests assembles the map from the
 * application's manifest, generated from kAppCommands, the opener's, written out by hand, and
 * manifests that hold nothing but a default set. Permissions are keyed by their own identifier,
 * which find_permission later looks up. No state is kept, so each call builds a fresh map.
 */
#include "lib/manifests.hpp"

#include <utility>

namespace kelmo_lib {
namespace {

using kelmo::platform::json::Value;

// The framework's command groups, each with an empty default set, in the order in which "core"
// gathers their defaults.
constexpr std::array<std::string_view, 9> kCoreGroups = {
    "core:path",  "core:event",     "core:window", "core:webview", "core:app",
    "core:image", "core:resources", "core:menu",   "core:tray",
};

// Only the exact prefix "allow-" fills commands_allowed; another prefix falls to commands_denied.
// The list keeps the command's own spelling, so "open_url" is stored under the identifier
// "allow-open-url".
Permission command_permission(std::string_view prefix, std::string_view command) {
  Permission p;
  p.identifier = permission_identifier(prefix, command);
  (prefix == "allow-" ? p.commands_allowed : p.commands_denied).emplace_back(command);
  return p;
}

// emplace leaves an existing entry as it is, so a second permission with the same identifier would
// be dropped.
void add(Manifest& manifest, Permission permission) {
  auto key = permission.identifier;
  manifest.permissions.emplace(std::move(key), std::move(permission));
}

Manifest with_default_set(std::vector<std::string> members) {
  Manifest m;
  m.default_set = PermissionSet{"default", "", std::move(members)};
  return m;
}

Manifest opener_manifest() {
  Manifest m = with_default_set({"allow-open-url", "allow-default-urls"});
  add(m, command_permission("allow-", "open_url"));
  add(m, command_permission("deny-", "open_url"));
  Permission urls;
  urls.identifier = "allow-default-urls";
  // The optional starts empty and must hold a vector before push_back can go through it.
  urls.scope_allowed.emplace();
  for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"}) {
    Value entry = Value::object();
    entry["url"] = pattern;
    urls.scope_allowed->push_back(std::move(entry));
  }
  add(m, std::move(urls));
  return m;
}

}  // namespace

std::string permission_identifier(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  for (char c : command) id.push_back(c == '_' ? '-' : c);
  return id;
}

Manifest app_manifest() {
  Manifest m;
  for (auto prefix : {"allow-", "deny-"}) {
    for (auto command : kAppCommands) add(m, command_permission(prefix, command));
  }
  return m;
}

ManifestMap permission_manifests() {
  ManifestMap map;
  map.emplace(kAppManifest, app_manifest());
  std::vector<std::string> core_defaults;
  for (auto group : kCoreGroups) {
    // Gives references such as "core:path:default", which "core" lists in the order of
    // kCoreGroups.
    core_defaults.push_back(std::string(group) + ":default");
    map.emplace(group, with_default_set({}));
  }
  map.emplace("core", with_default_set(std::move(core_defaults)));
  map.emplace("opener", opener_manifest());
  map.emplace("updater", with_default_set({}));
  map.emplace("window-state", with_default_set({}));
  return map;
}

// The result points into the given map, so it is good only while that map keeps the entry.
const Permission* find_permission(const ManifestMap& manifests, std::string_view manifest,
                                  std::string_view identifier) {
  auto m = manifests.find(manifest);
  if (m == manifests.end()) return nullptr;
  auto p = m->second.permissions.find(identifier);
  return p == m->second.permissions.end() ? nullptr : &p->second;
}

}  // namespace kelmo_lib
