// Directory handles inside a project folder. Another program may rename anything in the folder at
// any moment, so all file work goes from the folder's own handle down through handles, each
// directory opened beneath its parent without following a link, never by a path.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace mirtel {

// How many directory handles one deep walk or removal keeps open at most.
inline constexpr std::size_t dir_handle_window = 32;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// A listing of the directory open at fd (O_RDONLY), which it takes over; null when fd is -1 or
// cannot be listed.
DirStream list_directory(int fd);

// A handle of the folder's canonical directory that serves only as the start of further opens;
// it needs no read permission on the folder. Invalid when the folder cannot be opened.
UniqueFd open_folder_root(const std::filesystem::path& root);

// Opens name beneath dir without following a link in its place; flags add to O_NOFOLLOW and
// O_CLOEXEC. -1 with errno on failure.
int open_beneath(int dir, const std::string& name, int flags, mode_t mode = 0);

// The directories along one path below a folder's root, from the top down. Only the deepest
// `window` handles stay open, so that a path of any depth needs a bounded number of descriptors;
// a handle let go is opened again, by name, beneath the nearest ancestor still open.
class DirChain {
 public:
  DirChain(int root, std::size_t window) : root_(root), window_(window) {}

  std::size_t depth() const { return dirs_.size(); }
  // The deepest directory's name (depth() > 0).
  const std::string& name() const { return dirs_.back().name; }
  // The deepest directory's handle, the root's at depth 0; -1 with errno when a handle let go
  // cannot be opened again.
  int top();
  // Appends a directory opened beneath top(); without a handle, top() opens it when asked.
  void push(std::string name, UniqueFd handle);
  void pop();

 private:
  struct Dir {
    std::string name;
    UniqueFd handle;
  };
  void keep(std::size_t at, UniqueFd handle);

  int root_;
  std::size_t window_;
  std::vector<Dir> dirs_;
  std::size_t open_ = 0;        // how many of dirs_ hold a handle
  std::size_t shallowest_ = 0;  // no directory before this index holds one
};

}  // namespace mirtel
