#pragma once
// The application context: everything the program is configured with, compiled in and built
// once at start-up by generate_context, then handed to the framework for the life of the process.

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lib/assets.hpp"
#include "lib/icon.hpp"
#include "platform/semver/semver.hpp"

namespace kelmo_lib {

namespace semver = kelmo::platform::semver;

// The resolved table of permitted page commands, with the permission manifests.
class CommandAuthority;

struct AppConfig {
  std::string product_name;            // "Kelmo"
  std::string main_binary_name;        // "kelmo-client"
  std::string version;                 // "0.4.0"
  std::string identifier;              // reverse-domain application id
  std::string frontend_dist;           // "../dist": where the embedded assets come from
  std::vector<std::string> icons;      // the icon set, relative to the project root
  std::vector<std::string> windows;    // labels of windows the framework opens by itself: none
  std::optional<std::string> csp;      // content security policy: none
  std::optional<std::string> dev_csp;  // none in development builds either
  bool freeze_prototype = false;       // no Object.prototype freezing script in pages
  bool with_global_api = false;        // pages get no framework script library
  // Plug-in name → its settings. Exactly "updater": {"endpoints", "pubkey", "windows"}.
  std::map<std::string, nlohmann::json> plugins;
};

struct PackageInfo {
  std::string name;          // "Kelmo"
  semver::Version version;   // 0.4.0
  std::string authors;       // "" (present, empty)
  std::string description;   // "Kelmo for desktop"
  std::string package_name;  // "kelmo"
};

struct Context {
  AppConfig config;
  PackageInfo package;
  // The command authority, holding the permission manifests.
  std::shared_ptr<const CommandAuthority> authority;
  Assets assets;
  Image default_window_icon;
  std::optional<std::vector<unsigned char>> app_icon;  // absent
  std::optional<Image> tray_icon;                      // absent: the tray is built in code
};

// Builds the context from compiled-in constants and the caller's asset table. No error result:
// a context that cannot be built ends the process. Any thread; start-up runs it on a thread of
// its own.
Context generate_context(Assets assets);

}  // namespace kelmo_lib
