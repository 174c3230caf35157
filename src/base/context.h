// The embedded configuration: identity, version, updater settings, the permission table and
// the built-in assets, all fixed when the application is built. Start-up builds it once and
// hands it to the shell; everything else reads it through the application handle.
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
  std::vector<std::string> endpoints;  // one: the update manifest's URL
  std::string pubkey;                  // base64 of a minisign public-key file
};

// The application's settings. The packaging values (front-end folder, icons, minimum system
// versions, the Linux package release, the Windows install mode) have no effect here and are
// not kept.
struct AppConfig {
  std::string product_name;  // "Mirtel": the window's title
  std::string version;       // "1.2.8": the page script's version
  std::string identifier;    // "ru.mirtel.app": names the application data directory
  UpdaterSettings updater;
};

// The package as the desktop sees it. Its display name and version are the configuration's
// product name and version, kept there only; its description and authors have no effect here
// and are not kept.
struct PackageInfo {
  std::string name;  // "mirtel": the program's name for the desktop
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
  AppConfig config;
  PackageInfo package;
  std::string site_host;             // the service's site, https
  std::string keep_awake_program;    // the idle inhibitor, by absolute path
  std::string_view window_icon_png;  // the default window icon, 32 x 32 RGBA
  std::vector<PermissionRule> permissions;
  std::vector<Asset> assets;
};

}  // namespace mirtel
