#include "folder/dir_chain.h"

#include <fcntl.h>
#include <unistd.h>

namespace mirtel {

DirStream list_directory(int fd) {
  if (fd < 0) return nullptr;
  DIR* stream = ::fdopendir(fd);
  if (!stream) ::close(fd);
  return DirStream(stream);
}

UniqueFd open_folder_root(const std::filesystem::path& root) {
  return UniqueFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

int open_beneath(int dir, const std::string& name, int flags, mode_t mode) {
  return ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

int DirChain::top() {
  if (dirs_.empty()) return root_;
  if (dirs_.back().handle) return dirs_.back().handle.get();
  // Down again by name from the nearest ancestor still open; everything below it was let go.
  std::size_t from = dirs_.size() - 1;
  while (from > 0 && !dirs_[from - 1].handle) --from;
  int parent = from == 0 ? root_ : dirs_[from - 1].handle.get();
  for (std::size_t at = from; at < dirs_.size(); ++at) {
    UniqueFd dir(open_beneath(parent, dirs_[at].name, O_PATH | O_DIRECTORY));
    if (!dir) return -1;
    parent = dir.get();
    keep(at, std::move(dir));
  }
  return parent;
}

void DirChain::push(std::string name, UniqueFd handle) {
  dirs_.push_back({std::move(name), UniqueFd()});
  if (handle) keep(dirs_.size() - 1, std::move(handle));
}

void DirChain::pop() {
  if (dirs_.back().handle) --open_;
  dirs_.pop_back();
  if (shallowest_ > dirs_.size()) shallowest_ = dirs_.size();
}

// Stores a handle and lets go of the shallowest ones beyond the window; the one just stored is
// the deepest open, so it stays.
void DirChain::keep(std::size_t at, UniqueFd handle) {
  dirs_[at].handle = std::move(handle);
  ++open_;
  if (at < shallowest_) shallowest_ = at;
  while (open_ > window_) {
    while (!dirs_[shallowest_].handle) ++shallowest_;
    dirs_[shallowest_].handle.reset();
    --open_;
  }
}

}  // namespace mirtel
