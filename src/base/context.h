// The embedded configuration: identity, version, updater settings, the permission table and
// the built-in assets, all fixed when the application is built.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mirtel {

// The application's local origin: where the shell serves its built-in content.
inline constexpr std::string_view local_scheme = "mirtel";
inline constexpr std::string_view local_host = "mirtel.localhost";
// The scheme of the command channel between page and program.
inline constexpr std::string_view ipc_scheme = "mirtel-ipc";

// The key of this build's platform in the service's manifests.
inline constexpr std::string_view platform_key = "linux-x64";

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;        // base64 of a minisign public-key file
  std::string install_mode;  // "passive"; has no effect on this platform
};

struct PackageInfo {
  std::string name;          // "mirtel"
  std::string display_name;  // "Mirtel"
  std::string version;       // "1.2.8"
  std::string description;
};

// One rule: command may be called from windows labelled window, from the local origin (local)
// or from a remote URL matching remote_pattern.
struct PermissionRule {
  std::string command;
  std::string window;
  bool local = false;
  std::string remote_pattern;
};

struct Asset {
  std::string key;  // "/index.html"
  std::string_view content;
  std::string mime_type;
};

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string site_host;
  UpdaterSettings updater;
  PackageInfo package;
  std::string keep_awake_program;
  std::string_view window_icon_png;  // the default window icon, 32 x 32 RGBA
  std::vector<PermissionRule> permissions;
  std::vector<Asset> assets;
};

}  // namespace mirtel
