/*
 * POSIX helpers that report failures as the system's error text. Directories are made with any
 * missing parents created by recursion. Files are written through a descriptor that refuses a
 * final symbolic link, and existence is tested with stat, so a dangling link counts as absent.
 */
#include "agent/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <utility>

#include "base/fd_io.h"
#include "base/unique_fd.h"

namespace mirtel {
namespace {

bool directory_at(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Tries mkdir first and recurses only on ENOENT. Once the parents exist, a second mkdir accepts
// EEXIST when a directory now stands there, for example one made by another process meanwhile.
Outcome<void> make_dirs(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == EEXIST) {
    if (directory_at(dir)) return {};
    return fail(system_error_text(err));
  }
  const std::filesystem::path parent = dir.parent_path();
  // An empty parent or one equal to dir (as for "/") ends the recursion with the original error.
  if (err != ENOENT || parent.empty() || parent == dir) return fail(system_error_text(err));
  if (auto made = make_dirs(parent); !made) return made;
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  err = errno;
  if (err == EEXIST && directory_at(dir)) return {};
  return fail(system_error_text(err));
}

Outcome<void> write_file(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return fail(system_error_text(errno));
  if (auto written = write_all(fd.get(), data); !written) return written;
  // close is checked too, because a write error can surface only when the file is closed.
  if (fd.close() != 0) return fail(system_error_text(errno));
  return {};
}

bool exists_following_links(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace mirtel
