/*
 * Checks the permission tables returned by permission_manifests(): which manifests exist, what the
 * application's own manifest allows and denies, and whether the default sets refer to entries that
 * are really there. The tests build the map afresh, pick a manifest by key, then look at its
 * permissions, directly or through find_permission. Lists are compared whole, so an extra entry
 * fails a test just as a missing one does.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/manifests.hpp"

using namespace kelmo_lib;

namespace {

// Keeps the map's own iteration order, so comparing the result with a list checks order as well as
// content. It accepts the map of manifests and the map of permissions alike.
std::vector<std::string> keys(const auto& map) {
  std::vector<std::string> out;
  for (const auto& [key, value] : map) out.push_back(key);
  return out;
}

TEST(Manifests, FourteenKeysInByteOrder) {
  const auto manifests = permission_manifests();
  // Byte order puts "__app-acl__" first because an underscore (0x5F) sorts before lowercase
  // letters, and "core" comes before "core:app" because a prefix sorts before its extensions.
  EXPECT_EQ(keys(manifests),
            (std::vector<std::string>{"__app-acl__", "core", "core:app", "core:event", "core:image",
                                      "core:menu", "core:path", "core:resources", "core:tray", "core:webview",
                                      "core:window", "opener", "updater", "window-state"}));
}

TEST(Manifests, ApplicationManifestInFull) {
  const auto manifests = permission_manifests();
  const Manifest& app = manifests.at("__app-acl__");
  EXPECT_FALSE(app.default_set);
  EXPECT_FALSE(app.global_scope_schema);
  EXPECT_TRUE(app.permission_sets.empty());
  EXPECT_EQ(keys(app.permissions),
            (std::vector<std::string>{
                "allow-detect-icon", "allow-detect-set-list", "allow-screen-sources", "allow-screen-start",
                "allow-screen-stop", "allow-update-check", "allow-update-install", "allow-update-status",
                "deny-detect-icon", "deny-detect-set-list", "deny-screen-sources", "deny-screen-start",
                "deny-screen-stop", "deny-update-check", "deny-update-install", "deny-update-status"}));
  // Ties the manifest to kAppCommands: a command added there without both an allow and a deny
  // permission fails here. For "detect_icon" the two lookups are "allow-detect-icon" and
  // "deny-detect-icon".
  for (auto command : kAppCommands) {
    const Permission* allow =
        find_permission(manifests, "__app-acl__", permission_identifier("allow-", command));
    const Permission* deny =
        find_permission(manifests, "__app-acl__", permission_identifier("deny-", command));
    // Has to be fatal, since both pointers are dereferenced below.
    ASSERT_TRUE(allow && deny) << command;
    // The command keeps its underscores here; hyphens belong to the permission identifier alone.
    EXPECT_EQ(allow->commands_allowed, std::vector<std::string>{std::string(command)});
    EXPECT_TRUE(allow->commands_denied.empty());
    EXPECT_EQ(deny->commands_denied, std::vector<std::string>{std::string(command)});
    EXPECT_TRUE(deny->commands_allowed.empty());
    for (const Permission* p : {allow, deny}) {
      EXPECT_FALSE(p->description);
      EXPECT_FALSE(p->scope_allowed);
      EXPECT_FALSE(p->scope_denied);
      EXPECT_FALSE(p->platforms);
      EXPECT_FALSE(p->version);
    }
  }
  // Every underscore becomes a hyphen, not only the first.
  ASSERT_TRUE(find_permission(manifests, "__app-acl__", "allow-detect-set-list"));
  EXPECT_EQ(find_permission(manifests, "__app-acl__", "allow-detect-set-list")->commands_allowed,
            std::vector<std::string>{"detect_set_list"});
  // Lookup takes the exact identifier: an underscore spelling or a bare command name finds
  // nothing, and an unknown manifest key yields null, not an exception.
  EXPECT_FALSE(find_permission(manifests, "__app-acl__", "allow-detect_set_list"));
  EXPECT_FALSE(find_permission(manifests, "__app-acl__", "detect_icon"));
  EXPECT_FALSE(find_permission(manifests, "no-such-manifest", "allow-detect-icon"));
}

TEST(Manifests, CoreGathersNineFrameworkDefaults) {
  const auto manifests = permission_manifests();
  const Manifest& core = manifests.at("core");
  EXPECT_TRUE(core.permissions.empty());
  ASSERT_TRUE(core.default_set);
  EXPECT_EQ(core.default_set->identifier, "default");
  // This is the set's own listing order, not sorted order: path comes before event.
  EXPECT_EQ(core.default_set->permissions,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
}

TEST(Manifests, DefaultSetsAreNamedDefaultWithAnEmptyDescriptionAndResolve) {
  const auto manifests = permission_manifests();
  for (const auto& [key, manifest] : manifests) {
    EXPECT_TRUE(manifest.permission_sets.empty()) << key;
    EXPECT_FALSE(manifest.global_scope_schema) << key;
    // The application manifest has no default set, so it gets just the two checks above.
    if (key == "__app-acl__") continue;
    ASSERT_TRUE(manifest.default_set) << key;
    EXPECT_EQ(manifest.default_set->identifier, "default") << key;
    EXPECT_EQ(manifest.default_set->description, "") << key;
    for (const auto& member : manifest.default_set->permissions) {
      const auto suffix = std::string(":default");
      // A member is either a reference to another manifest's default set or a permission of this
      // manifest. "core:path:default" has 17 characters; dropping the 8 of ":default" leaves
      // "core:path", which must be a manifest key. The size test keeps a bare ":default" from
      // being read as a reference to an empty key.
      if (member.size() > suffix.size() && member.ends_with(suffix)) {
        EXPECT_TRUE(manifests.count(member.substr(0, member.size() - suffix.size())))
            << key << " → " << member;
      } else {
        EXPECT_TRUE(manifest.permissions.count(member)) << key << " → " << member;
      }
    }
    // Permissions are found by map key, so the identifier stored inside must agree with it.
    for (const auto& [id, permission] : manifest.permissions) EXPECT_EQ(id, permission.identifier);
  }
}

TEST(Manifests, OpenerCarriesOpenUrlAndTheDefaultUrlScope) {
  const auto manifests = permission_manifests();
  const Manifest& opener = manifests.at("opener");
  EXPECT_EQ(keys(opener.permissions),
            (std::vector<std::string>{"allow-default-urls", "allow-open-url", "deny-open-url"}));
  const Permission& urls = opener.permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.commands_allowed.empty());
  EXPECT_TRUE(urls.commands_denied.empty());
  ASSERT_TRUE(urls.scope_allowed);
  std::vector<std::string> patterns;
  for (const auto& entry : *urls.scope_allowed) {
    ASSERT_TRUE(entry.is_object());
    // One field per entry, so "url" is the whole rule and no further condition goes unnoticed.
    EXPECT_EQ(entry.size(), 1u);
    patterns.push_back(entry.at("url").get<std::string>());
  }
  EXPECT_EQ(patterns, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_EQ(opener.permissions.at("allow-open-url").commands_allowed, std::vector<std::string>{"open_url"});
  // Both are needed together: "allow-open-url" admits the command, while "allow-default-urls"
  // names no command and contributes just the URL patterns.
  EXPECT_EQ(opener.default_set->permissions,
            (std::vector<std::string>{"allow-open-url", "allow-default-urls"}));
}

}  // namespace
