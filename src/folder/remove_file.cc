#include "folder/remove_file.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/utf8.h"
#include "folder/dir_chain.h"
#include "folder/path_rules.h"

namespace mirtel {
namespace {

bool is_junk(std::string_view name) { return name == ".DS_Store" || name == "Thumbs.db"; }

// Removes the deepest directory of dirs when it holds only junk, and leaves dirs at its parent.
// A junk name that is a directory with entries of its own is not junk: nothing is removed then.
bool remove_if_only_junk(DirChain& dirs) {
  const int dir = dirs.top();
  if (dir < 0) return false;
  auto names = dir_entry_names(dir);
  if (!names || !std::all_of(names->begin(), names->end(), is_junk)) return false;

  // Junk names are ASCII, so their text is the name on disk.
  std::vector<const std::string*> files;
  for (const std::string& name : *names) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return false;
    } else {
      files.push_back(&name);
    }
  }
  for (const std::string* name : files) {
    if (::unlinkat(dir, name->c_str(), 0) != 0 && errno != ENOENT) return false;
  }
  const std::string dir_name = dirs.name();
  dirs.pop();
  const int parent = dirs.top();
  return parent >= 0 && ::unlinkat(parent, dir_name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

std::optional<std::vector<std::string>> dir_entry_names(int dir) {
  DirStream stream = list_directory(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!stream) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream.get())) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.push_back(lossy_utf8(name));
  }
  return names;
}

Outcome<void> remove_file_blocking(const std::filesystem::path& root, std::string_view rel_path) {
  UniqueFd root_dir = open_folder_root(root);
  if (!root_dir) return fail("missing");
  auto components = split_rel_path(rel_path);
  if (!components) return components.failure();
  auto target = resolve_in_root(root_dir.get(), *components, false, dir_handle_window);
  if (!target) return target.failure();
  if (!target->last || !S_ISREG(target->last->st_mode)) return fail("not a file");
  DirChain& dirs = target->dirs;
  if (::unlinkat(dirs.top(), components->back().c_str(), 0) != 0) {
    return fail(system_error_text(errno));
  }

  // Upwards from the file's directory through the handles of the way down; the root itself is
  // never examined.
  bool pruned = true;
  while (pruned && dirs.depth() > 0) pruned = remove_if_only_junk(dirs);
  return {};
}

}  // namespace mirtel
