#include "folder/remove_file.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "folder/path_rules.h"

namespace mirtel {
namespace {

bool is_junk(std::string_view name) { return name == ".DS_Store" || name == "Thumbs.db"; }

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Removes dir when it holds only junk. A junk name that is a directory with entries of its own
// is not junk: nothing is removed then.
bool remove_if_only_junk(const std::string& dir) {
  auto names = dir_entry_names(dir);
  if (!names || !std::all_of(names->begin(), names->end(), is_junk)) return false;

  std::vector<std::string> files;
  for (const std::string& name : *names) {
    const std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (::rmdir(path.c_str()) != 0) return false;
    } else {
      files.push_back(path);
    }
  }
  for (const std::string& path : files) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
  }
  return ::rmdir(dir.c_str()) == 0;
}

}  // namespace

std::optional<std::vector<std::string>> dir_entry_names(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
  if (!handle) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(handle.get())) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

Outcome<void> remove_file_in_root(const std::filesystem::path& root, std::string_view rel_path) {
  auto components = split_rel_path(rel_path);
  if (!components) return components.failure();
  auto target = resolve_in_root(root, *components, false);
  if (!target) return target.failure();

  struct stat st;
  if (::lstat(target->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("not a file");
  if (::unlink(target->c_str()) != 0) return fail(system_error_text(errno));

  // Upwards from the file's directory; the root itself is never examined.
  std::string dir = target->native();
  for (std::size_t depth = components->size() - 1; depth > 0; --depth) {
    dir.resize(dir.rfind('/'));
    if (!remove_if_only_junk(dir)) break;
  }
  return {};
}

}  // namespace mirtel
