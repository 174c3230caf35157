// Removing one file of a project folder, and the directories it leaves holding only junk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/outcome.h"

namespace mirtel {

// The names in one directory ("." and ".." left out), or nothing when it cannot be opened.
std::optional<std::vector<std::string>> dir_entry_names(const std::string& dir);

// Unlinks the regular file rel_path under root (canonical), then removes the directories
// above it, up to but never including root, that hold nothing but ".DS_Store" and "Thumbs.db".
Outcome<void> remove_file_in_root(const std::filesystem::path& root, std::string_view rel_path);

}  // namespace mirtel
