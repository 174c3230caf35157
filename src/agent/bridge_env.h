// The environment a bridge process starts with.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirtel {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The child's PATH: the prefix directories, then the pieces of the application's own PATH
// (app_path, null when unset) split at every ':', empty pieces kept. Nothing when the prefix is
// empty or any entry holds a ':' (the child then inherits the application's PATH).
std::optional<std::string> child_path_value(const std::vector<std::filesystem::path>& prefix,
                                            const char* app_path);

// base ("NAME=value" entries) with the bridge's settings applied in order, a later setting of a
// name replacing an earlier one: the two no-update switches, the extra pairs, then PATH.
std::vector<std::string> bridge_environment(const char* const* base,
                                            const std::vector<std::filesystem::path>& path_prefix,
                                            const EnvPairs& extra, const char* app_path);

}  // namespace mirtel
