#include "lib/context.hpp"

#include "kelmo/build_config.hpp"
#include "lib/authority.hpp"
#include "platform/fatal.hpp"

namespace kelmo_lib {

namespace bc = build_config;

Context generate_context(Assets assets) {
  AppConfig config;
  config.product_name = std::string(bc::kProductName);
  config.main_binary_name = "kelmo-client";
  config.version = std::string(bc::kVersion);
  config.identifier = std::string(bc::kIdentifier);
  config.frontend_dist = "../dist";
  config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                  "icons/icon.png",  "icons/icon.icns",   "icons/icon.ico"};
  config.plugins["updater"] = {
      {"endpoints", nlohmann::json::array({std::string(bc::kUpdaterEndpoint)})},
      {"pubkey", std::string(bc::kUpdaterPubkey)},
      {"windows", {{"installMode", "passive"}}},
  };

  PackageInfo package;
  package.name = std::string(bc::kProductName);
  auto version = semver::parse(bc::kVersion);
  if (!version) kelmo::platform::fatal("invalid package version: " + version.error());
  package.version = std::move(*version);
  package.authors = "";
  package.description = "Kelmo for desktop";
  package.package_name = "kelmo";

  Context context;
  context.config = std::move(config);
  context.package = std::move(package);
  // The manifests, in key order, go into the command authority, which keeps them.
  context.authority = make_command_authority();
  context.assets = assets;
  context.default_window_icon = default_window_icon();
  return context;
}

}  // namespace kelmo_lib
