// Small file-system steps of the installers, with the system's error text on failure.
#pragma once

#include <sys/types.h>
#include <filesystem>
#include <string_view>

#include "base/outcome.h"

namespace mirtel {

// Creates dir and every missing parent with mode 0777 (before the umask). A directory that is
// already there, or a symbolic link to one, counts as success.
Outcome<void> make_dirs(const std::filesystem::path& dir);

// Creates or truncates path (mode for a new file) and writes all of data to it. The open does
// not follow a symbolic link at path.
Outcome<void> write_file(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Something exists at path, symbolic links followed.
bool exists_following_links(const std::filesystem::path& path);

}  // namespace mirtel
