/*
 * Builds the application context from the embedded assets and pins what it holds: configuration,
 * updater settings, package information, assets and icons. Values that also exist as build
 * constants are compared with those constants, so the two cannot drift apart, while fixed ones are
 * spelled out here and must be edited when the product changes. The updater key is taken apart
 * down to its key id to show that it is well formed. A last test passes in an empty asset table to
 * show that the context uses the table it is given.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kelmo/build_config.hpp"
#include "lib/context.hpp"
#include "support/context.hpp"

namespace {

using nlohmann::json;

class ContextConfig : public ::testing::Test {
 protected:
  // GoogleTest constructs a new fixture for each test, so every test gets its own context and no
  // change carries over.
  kelmo_lib::Context ctx = kelmo_lib::generate_context(kelmo_lib::embedded_assets());
};

TEST_F(ContextConfig, ConfigurationValues) {
  const kelmo_lib::AppConfig& c = ctx.config;
  EXPECT_EQ(c.product_name, "Kelmo");
  EXPECT_EQ(c.main_binary_name, "kelmo-client");
  EXPECT_EQ(c.version, "0.4.0");
  EXPECT_EQ(c.identifier, kelmo_lib::build_config::kIdentifier);
  EXPECT_EQ(c.frontend_dist, "../dist");
  // Vectors compare element by element, so the order of the icons is pinned along with their
  // names.
  EXPECT_EQ(c.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                               "icons/icon.png", "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_TRUE(c.windows.empty());
  EXPECT_FALSE(c.csp.has_value());
  EXPECT_FALSE(c.dev_csp.has_value());
  EXPECT_FALSE(c.freeze_prototype);
  EXPECT_FALSE(c.with_global_api);
}

TEST_F(ContextConfig, IdentifierIsReverseDomainLowerCase) {
  const std::string& id = ctx.config.identifier;
  // Two dots mean at least three labels, as in a.b.c. Together with the checks for a double,
  // leading or trailing dot, this makes every label non-empty.
  EXPECT_GE(std::count(id.begin(), id.end(), '.'), 2) << id;
  EXPECT_EQ(id.find(".."), std::string::npos) << id;
  EXPECT_NE(id.front(), '.');
  EXPECT_NE(id.back(), '.');
  for (char ch : id) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.') << id;
}

TEST_F(ContextConfig, EveryListedIconIsInTheSourceTree) {
  // Icon paths are relative to the source root. An empty list would pass this loop, but
  // ConfigurationValues pins the list itself.
  for (const std::string& icon : ctx.config.icons)
    EXPECT_TRUE(std::filesystem::is_regular_file(std::string(KELMO_SOURCE_DIR) + "/" + icon)) << icon;
}

TEST_F(ContextConfig, PluginSettingsHoldExactlyTheUpdater) {
  // Both assertions must hold before at() below, which throws when the key is missing.
  ASSERT_EQ(ctx.config.plugins.size(), 1u);
  ASSERT_EQ(ctx.config.plugins.count("updater"), 1u);
  const json& updater = ctx.config.plugins.at("updater");
  ASSERT_TRUE(updater.is_object());
  // The three keys are endpoints, windows and pubkey; the last has its own test below. An added
  // setting fails here until a check is written for it.
  EXPECT_EQ(updater.size(), 3u);

  const json& endpoints = updater.at("endpoints");
  ASSERT_TRUE(endpoints.is_array());
  ASSERT_EQ(endpoints.size(), 1u) << "no fallback endpoint";
  const std::string endpoint = endpoints[0].get<std::string>();
  EXPECT_EQ(endpoint, std::string(kelmo_lib::build_config::kServiceOrigin) + "/download/latest.json");
  // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  EXPECT_EQ(endpoint.find_first_of("{}"), std::string::npos) << "no placeholders";

  EXPECT_EQ(updater.at("windows"), json({{"installMode", "passive"}}));
}

// The updater key is the Base64 of minisign's two-line public-key file; its comment names the
// same key id that the key record carries.
TEST_F(ContextConfig, UpdaterPubkeyIsAMinisignPublicKeyFile) {
  const json& pubkey = ctx.config.plugins.at("updater").at("pubkey");
  ASSERT_TRUE(pubkey.is_string());
  const std::string text = pubkey.get<std::string>();
  // The file has a 39 + 16 character comment line and a 56 character key line, each with a
  // newline: 56 + 57 = 113 bytes. Base64 turns these into 38 groups of four, which is 152
  // characters.
  EXPECT_EQ(text.size(), 152u);
  EXPECT_EQ(text, kelmo_lib::build_config::kUpdaterPubkey);

  const auto file = kelmo::testing::base64_decode(text);
  ASSERT_TRUE(file.has_value());
  const std::string lines(file->begin(), file->end());
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(lines.back(), '\n');
  const auto first_end = lines.find('\n');
  ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
  const std::string comment = lines.substr(0, first_end);
  // The length leaves out the first line, its newline and the final newline. With first_end at 55
  // and 113 bytes in all, it starts at 56 and takes 113 - 55 - 2 = 56 characters.
  const std::string key_line = lines.substr(first_end + 1, lines.size() - first_end - 2);

  const std::string prefix = "untrusted comment: minisign public key ";
  ASSERT_EQ(comment.rfind(prefix, 0), 0u) << comment;
  const std::string key_id = comment.substr(prefix.size());
  ASSERT_EQ(key_id.size(), 16u);
  EXPECT_EQ(key_id.find_first_not_of("0123456789ABCDEF"), std::string::npos);

  const auto record = kelmo::testing::base64_decode(key_line);
  ASSERT_TRUE(record.has_value());
  ASSERT_EQ(record->size(), 42u);  // "Ed" + 8-byte key id + 32-byte Ed25519 key
  EXPECT_EQ((*record)[0], 'E');
  EXPECT_EQ((*record)[1], 'd');
  char hex[17];
  // The id is read backwards, from record byte 9 down to byte 2. Each step writes two digits and a
  // NUL that the next step overwrites; the last NUL lands at index 16, which is why the array has
  // 17 places.
  for (int i = 0; i < 8; ++i)
    std::snprintf(hex + 2 * i, 3, "%02X", (*record)[2 + 7 - i]);  // little-endian id
  EXPECT_EQ(std::string(hex), key_id);
}

TEST_F(ContextConfig, PackageInformation) {
  const kelmo_lib::PackageInfo& p = ctx.package;
  EXPECT_EQ(p.name, "Kelmo");
  EXPECT_EQ(p.version.major, 0u);
  EXPECT_EQ(p.version.minor, 4u);
  EXPECT_EQ(p.version.patch, 0u);
  EXPECT_TRUE(p.version.pre.empty());
  EXPECT_TRUE(p.version.build.empty());
  // The version exists as numbers in the package and as text in the configuration. Both must give
  // the same string, and the build constant must agree.
  EXPECT_EQ(p.version.to_string(), ctx.config.version);
  EXPECT_EQ(p.version.to_string(), kelmo_lib::build_config::kVersion);
  EXPECT_EQ(p.authors, "");
  EXPECT_EQ(p.description, "Kelmo for desktop");
  EXPECT_EQ(p.package_name, "kelmo");
}

TEST_F(ContextConfig, AssetsIconAndAbsentFields) {
  EXPECT_TRUE(ctx.assets.get("/index.html").has_value());
  EXPECT_TRUE(ctx.assets.get("/icon.png").has_value());
  EXPECT_EQ(ctx.default_window_icon.width, 32u);
  // Comparing addresses, not pixels, shows that the context refers to the same constant image and
  // holds no copy.
  EXPECT_EQ(ctx.default_window_icon.rgba.data(), kelmo_lib::default_window_icon().rgba.data());
  EXPECT_FALSE(ctx.app_icon.has_value());
  EXPECT_FALSE(ctx.tray_icon.has_value());
}

TEST(ContextGenerate, TakesTheCallersAssetTable) {
  const kelmo_lib::Context empty = kelmo_lib::generate_context(kelmo_lib::Assets());
  EXPECT_FALSE(empty.assets.get("/index.html").has_value());
}

}  // namespace
