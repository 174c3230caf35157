/*
 * Resolves the home, application data and download directories from the environment and from GLib,
 * and fails with "unknown path" when a value is unset or empty.
 */
#include "platform/dirs.h"

#include <cstdlib>

#include <glib.h>

namespace mirtel::platform {

namespace {

constexpr const char* unknown_path = "unknown path";

// Null and empty both count as unset.
bool is_set(const char* value) { return value != nullptr && value[0] != '\0'; }

}  // namespace

Outcome<std::filesystem::path> home_dir_from(const char* home) {
  if (!is_set(home)) return fail(unknown_path);
  return std::filesystem::path(home);
}

Outcome<std::filesystem::path> app_data_dir_from(const std::string& identifier, const char* xdg_data_home,
                                                 const char* home) {
  // Relative values are invalid by the XDG rules and are treated as unset.
  if (is_set(xdg_data_home) && xdg_data_home[0] == '/') {
    return std::filesystem::path(xdg_data_home) / identifier;
  }
  // With XDG_DATA_HOME="data" and HOME="/home/u", the identifier "id" gives
  // /home/u/.local/share/id; with XDG_DATA_HOME="/d" it gives /d/id.
  auto base = home_dir_from(home);
  if (!base) return base.failure();
  return *base / ".local/share" / identifier;
}

Outcome<std::filesystem::path> app_data_dir(const std::string& identifier) {
  return app_data_dir_from(identifier, std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}

Outcome<std::filesystem::path> home_dir() { return home_dir_from(std::getenv("HOME")); }

Outcome<std::filesystem::path> download_dir() {
  // GLib's lookup of the user's download folder; an unset or empty answer is a failure.
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (!is_set(dir)) return fail(unknown_path);
  return std::filesystem::path(dir);
}

}  // namespace mirtel::platform
