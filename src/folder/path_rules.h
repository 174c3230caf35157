// Which relative paths the site may name inside a project folder, and where they lead on disk.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/outcome.h"

namespace mirtel {

// Splits a '/'-separated relative path into its components; fails with "bad path" when a
// component is empty, "." or "..", holds a backslash, a colon or a control character, or is a
// reserved device name.
Outcome<std::vector<std::string>> split_rel_path(std::string_view rel);

// Appends components to root (canonical) refusing symbolic links, non-directories on the way
// and anything whose parent canonicalises outside root. With create, missing directories are
// made one level at a time. The last component is never created.
Outcome<std::filesystem::path> resolve_in_root(const std::filesystem::path& root,
                                               const std::vector<std::string>& components,
                                               bool create);

bool is_secret_file(std::string_view name);
bool is_credential_dir(std::string_view name);

// Whether the site may write or remove the file named by components (at least one).
bool is_write_allowed(const std::vector<std::string>& components);

}  // namespace mirtel
