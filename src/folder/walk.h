// Listing the regular files of a project folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace mirtel {

inline constexpr std::size_t walk_file_cap = 100'000;

// Walks root depth first (explicit stack, no recursion) and answers the JSON text
// {"files":[{"path","size","mtime"}…],"secrets":N,"more":B}. Symbolic links are neither listed
// nor followed; entries named in ignore are skipped; directories named in secret_dirs are
// counted and not entered. Unreadable directories and vanished entries are left out silently.
std::string walk_folder_blocking(const std::filesystem::path& root, const std::vector<std::string>& ignore,
                                 const std::vector<std::string>& secret_dirs);

}  // namespace mirtel
