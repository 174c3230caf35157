// Which relative paths the site may name inside a project folder, and where they lead on disk.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "folder/dir_chain.h"

namespace mirtel {

// Splits a '/'-separated relative path into its components; fails with "bad path" when a
// component is empty, "." or "..", holds a backslash, a colon or a control character, or is a
// reserved device name.
Outcome<std::vector<std::string>> split_rel_path(std::string_view rel);

// A relative path resolved beneath a folder's root handle.
struct ResolvedPath {
  DirChain dirs;  // down to the directory that holds the last component
  // The last component's status, a link not followed; none when it is missing or cannot be examined.
  std::optional<struct stat> last;
};

// Opens each directory component beneath its parent's handle without following links, starting
// at root (a folder's canonical directory): a link anywhere, the last component included, is
// "symlink", anything but a directory on the way "not a dir". With create, missing directories are
// made one level at a time; the last component is never created. The chain keeps at most window
// handles open.
Outcome<ResolvedPath> resolve_in_root(int root, const std::vector<std::string>& components, bool create,
                                      std::size_t window = 1);
// The same without the look at the last component (last stays empty), for a caller that
// examines it on a handle of its own.
Outcome<ResolvedPath> resolve_dirs_in_root(int root, const std::vector<std::string>& components, bool create,
                                           std::size_t window = 1);

bool is_secret_file(std::string_view name);
bool is_credential_dir(std::string_view name);

// Whether the site may write or remove the file named by components (at least one).
bool is_write_allowed(const std::vector<std::string>& components);

}  // namespace mirtel
