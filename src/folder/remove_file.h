// Removing one file of a project folder, and the directories it leaves holding only junk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"

namespace mirtel {

// The names in the directory open at dir ("." and ".." left out) as text, bytes that are not
// UTF-8 replaced by U+FFFD; nothing when it cannot be listed.
std::optional<std::vector<std::string>> dir_entry_names(int dir);

// Unlinks the regular file rel_path under root (canonical), then removes the directories
// above it, up to but never including root, that hold nothing but ".DS_Store" and "Thumbs.db".
// Fails with "missing" when root cannot be opened.
Outcome<void> remove_file_blocking(const std::filesystem::path& root, std::string_view rel_path);

}  // namespace mirtel
