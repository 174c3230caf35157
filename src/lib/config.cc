/*
 * Turns constants generated by the build into the embedded assets and the start-up Context.
 * build_context copies the identity, updater, host, keep-awake program and icon values into one
 * Context. It then expands the permission lists into one rule per command and origin pair, and
 * takes the assets by move.
 */
#include "lib/config.h"

#include "mirtel/assets.h"
#include "mirtel/config_values.h"

namespace mirtel {
namespace {

// "allow-folder-read" names the command "folder_read".
std::string command_of(std::string_view permission) {
  // The prefix is cut by its length, six characters, and then each '-' becomes '_'.
  constexpr std::string_view prefix = "allow-";
  std::string name(permission.substr(prefix.size()));
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

// Builds one rule per permission and origin pair, so 3 permissions and 2 origins give 6 rules, all
// for the same generated window. An origin of "local" sets the flag and leaves the pattern empty,
// and any other origin becomes the remote pattern.
std::vector<PermissionRule> permission_table() {
  std::vector<PermissionRule> rules;
  for (const char* permission : generated::permission_allow) {
    const std::string command = command_of(permission);
    for (const char* origin : generated::permission_origins) {
      PermissionRule rule{command, generated::permission_window, false, {}};
      if (std::string_view(origin) == "local") {
        rule.local = true;
      } else {
        rule.remote_pattern = origin;
      }
      rules.push_back(std::move(rule));
    }
  }
  return rules;
}

}  // namespace

std::vector<Asset> embedded_assets() {
  // The view spans the whole generated array, and the tests expect its last byte to be a newline.
  std::string_view page(reinterpret_cast<const char*>(generated::index_html), sizeof generated::index_html);
  return {Asset{"/index.html", page, "text/html; charset=utf-8"}};
}

Context build_context(std::vector<Asset> assets) {
  Context c;
  c.config.product_name = generated::product_name;
  c.config.version = generated::version;
  c.config.identifier = generated::identifier;
  c.config.updater.endpoints = {generated::update_endpoint};
  c.config.updater.pubkey = generated::update_pubkey;
  c.package = PackageInfo{generated::package_name};
  c.site_host = generated::site_host;
  c.keep_awake_program = generated::keep_awake_program;
  c.window_icon_png = std::string_view(reinterpret_cast<const char*>(generated::window_icon_png),
                                       sizeof generated::window_icon_png);
  c.permissions = permission_table();
  c.assets = std::move(assets);
  return c;
}

}  // namespace mirtel
