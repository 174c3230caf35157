/*
 * Builds a bridge process's environment by copying the base entries, forcing the two no-update
 * flags, applying the extra pairs, then setting PATH to the prefix directories followed by the
 * app's PATH; set_entry removes every entry of the same name before appending, so later settings
 * win.
 */
#include "agent/bridge_env.h"

#include <algorithm>
#include <string_view>

namespace mirtel {

std::optional<std::string> child_path_value(const std::vector<std::filesystem::path>& prefix,
                                            const char* app_path) {
  if (prefix.empty()) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const std::string& entry = prefix[i].native();
    // A directory containing ':' cannot be written into PATH, so the whole prefix is dropped and
    // PATH keeps its inherited value.
    if (entry.find(':') != std::string::npos) return std::nullopt;
    if (i > 0) joined += ':';
    joined += entry;
  }
  if (app_path) {
    joined += ':';
    joined += app_path;  // its pieces, rejoined with the same ':' they were split at
  }
  return joined;
}

namespace {

void set_entry(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  std::erase_if(env, [&](const std::string& entry) {
    // Only the exact name followed by '=' matches, so an entry such as PATHX=... survives when
    // PATH is set.
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
           entry[name.size()] == '=';
  });
  std::string entry(name);
  entry += '=';
  entry += value;
  env.push_back(std::move(entry));
}

}  // namespace

std::vector<std::string> bridge_environment(const char* const* base,
                                            const std::vector<std::filesystem::path>& path_prefix,
                                            const EnvPairs& extra, const char* app_path) {
  std::vector<std::string> env;
  for (const char* const* p = base; p && *p; ++p) env.emplace_back(*p);
  set_entry(env, "MIRTEL_NO_UPDATE_CHECK", "1");
  set_entry(env, "MIRTEL_NO_AUTOUPDATE", "1");
  for (const auto& [name, value] : extra) set_entry(env, name, value);
  if (auto path = child_path_value(path_prefix, app_path)) set_entry(env, "PATH", *path);
  return env;
}

}  // namespace mirtel
