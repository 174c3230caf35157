// Listing the regular files of a project folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace mirtel {

inline constexpr std::size_t walk_file_cap = 100'000;
// The most bytes an answer may have: as much as a read's reply gathers. Deep paths make each
// listed file long, so the file cap alone bounds nothing.
inline constexpr std::size_t walk_answer_bound = 64ull << 20;

struct WalkLimits {
  std::size_t files = walk_file_cap;
  std::size_t bytes = walk_answer_bound;
};

// Walks root depth first (explicit stack, no recursion) and answers the JSON text
// {"files":[{"path","size","mtime"}…],"secrets":N,"more":B}. Symbolic links are neither listed
// nor followed; entries named in ignore are skipped; directories named in secret_dirs are
// counted and not entered. Directories without permission and vanished entries are left out
// silently; "more" is true when the walk stopped at a limit (the next file would have passed
// it) or when a system error (no descriptor left, an I/O error) left something out.
std::string walk_folder_blocking(const std::filesystem::path& root, const std::vector<std::string>& ignore,
                                 const std::vector<std::string>& secret_dirs, const WalkLimits& limits = {});

}  // namespace mirtel
