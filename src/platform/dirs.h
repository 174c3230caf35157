// Where the application keeps its data and where the user's folders are.
#pragma once

#include <filesystem>
#include <string>

#include "base/outcome.h"

namespace mirtel::platform {

// "<data home>/<identifier>": the data home is XDG_DATA_HOME when it is an absolute path,
// else "<home>/.local/share". Fails with "unknown path" when neither can be had.
// Null pointers stand for unset variables.
Outcome<std::filesystem::path> app_data_dir_from(const std::string& identifier, const char* xdg_data_home,
                                                 const char* home);

// The home directory from HOME; unset or empty fails with "unknown path".
Outcome<std::filesystem::path> home_dir_from(const char* home);

// The same, read from the process environment.
Outcome<std::filesystem::path> app_data_dir(const std::string& identifier);
Outcome<std::filesystem::path> home_dir();

// The XDG download directory; fails with "unknown path" when the user has none configured.
Outcome<std::filesystem::path> download_dir();

}  // namespace mirtel::platform
