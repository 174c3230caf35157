#include "update/staging_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

namespace mirtel::update {
namespace {

constexpr std::string_view name_prefix = ".mirtel-update-";

UniqueFd open_dir(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool lock(int fd, int how) {
  int rc;
  while ((rc = ::flock(fd, how)) != 0 && errno == EINTR) {
  }
  return rc == 0;
}

bool names_fd(const std::filesystem::path& path, int fd) {
  struct stat at_path {};
  struct stat at_fd {};
  return ::lstat(path.c_str(), &at_path) == 0 && ::fstat(fd, &at_fd) == 0 && at_path.st_dev == at_fd.st_dev &&
         at_path.st_ino == at_fd.st_ino;
}

void remove_tree(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

Outcome<StagingDir> StagingDir::create_in(const std::filesystem::path& dir) {
  // Until it is locked a new folder looks abandoned, and a cleaner may take it away; then
  // another one is made.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string path = (dir / (std::string(name_prefix) + "XXXXXX")).string();
    if (!::mkdtemp(path.data())) return fail(system_error_text(errno));
    UniqueFd fd = open_dir(path);
    if (fd) {
      lock(fd.get(), LOCK_EX);
      if (names_fd(path, fd.get())) return StagingDir(path, std::move(fd));
    } else if (errno != ENOENT) {
      const int err = errno;
      ::rmdir(path.c_str());
      return fail(system_error_text(err));
    }
  }
  return fail(system_error_text(ENOENT));
}

StagingDir::~StagingDir() {
  // Removed while still locked, so no cleaner works on it at the same time.
  if (fd_) remove_tree(path_);
}

void remove_abandoned_staging(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(name_prefix)) found.push_back(it->path());
  for (const auto& path : found) {
    UniqueFd fd = open_dir(path);
    // Not a folder of ours, or held by an installation that is still running.
    if (!fd || !lock(fd.get(), LOCK_EX | LOCK_NB)) continue;
    remove_tree(path);
  }
}

}  // namespace mirtel::update
