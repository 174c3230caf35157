#include "update/staging_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd_io.h"

namespace mirtel::update {
namespace {

constexpr std::string_view name_prefix = ".mirtel-update-";
// Written first into every staging folder; a folder without it is not an installation's.
constexpr const char* marker_name = ".staging";
constexpr std::string_view marker_text = "Mirtel update staging folder\n";
// Everything an installation writes into its folder besides the marker.
constexpr const char* staged_name = "mirtel";

UniqueFd open_dir(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool lock(int fd, int how) {
  int rc;
  while ((rc = ::flock(fd, how)) != 0 && errno == EINTR) {
  }
  return rc == 0;
}

// The names in the open folder, or nothing when it cannot be read.
std::optional<std::vector<std::string>> names_in(int dir_fd) {
  const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Whether the folder is one an installation made and holds nothing it did not write.
bool made_by_installation(int dir_fd) {
  auto names = names_in(dir_fd);
  if (!names) return false;
  if (names->empty()) return true;  // a killed installation's first or last moment
  bool marked = false;
  for (const auto& name : *names) {
    if (name == marker_name) {
      marked = true;
    } else if (name != staged_name) {
      return false;
    }
  }
  if (!marked) return false;
  struct stat st {};
  if (::fstatat(dir_fd, marker_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != static_cast<off_t>(marker_text.size()))
    return false;
  UniqueFd marker(::openat(dir_fd, marker_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  std::string text(marker_text.size(), '\0');
  return marker && ::read(marker.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
         text == marker_text;
}

// The staged file first and the marker last, so that a removal cut short leaves a folder that
// is still seen as an installation's.
void remove_staging(const std::filesystem::path& path, int dir_fd) {
  ::unlinkat(dir_fd, staged_name, 0);
  ::unlinkat(dir_fd, marker_name, 0);
  ::rmdir(path.c_str());
}

Outcome<void> write_marker(int dir_fd) {
  UniqueFd fd(::openat(dir_fd, marker_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(system_error_text(errno));
  if (auto written = write_all(fd.get(), marker_text); !written) return written;
  if (fd.close() != 0) return fail(system_error_text(errno));
  return {};
}

}  // namespace

Outcome<StagingDir> StagingDir::create_in(const std::filesystem::path& dir) {
  std::string path = (dir / (std::string(name_prefix) + "XXXXXX")).string();
  if (!::mkdtemp(path.data())) return fail(system_error_text(errno));
  UniqueFd fd = open_dir(path);
  if (!fd) {
    const int err = errno;
    ::rmdir(path.c_str());
    return fail(system_error_text(err));
  }
  if (!lock(fd.get(), LOCK_EX)) {
    const int err = errno;
    fd.reset();
    ::rmdir(path.c_str());
    return fail(system_error_text(err));
  }
  StagingDir staging(path, std::move(fd));
  if (auto marked = write_marker(staging.fd()); !marked) return marked.failure();
  return staging;
}

StagingDir::~StagingDir() {
  // Removed while still locked, so no cleaner works on it at the same time.
  if (fd_) remove_staging(path_, fd_.get());
}

Outcome<InstallLock> InstallLock::take(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(system_error_text(errno));
  if (!lock(fd.get(), LOCK_EX)) return fail(system_error_text(errno));
  return InstallLock(std::move(fd));
}

std::optional<InstallLock> InstallLock::try_take(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || !lock(fd.get(), LOCK_EX | LOCK_NB)) return std::nullopt;
  return InstallLock(std::move(fd));
}

void remove_abandoned_staging(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(name_prefix)) found.push_back(it->path());
  for (const auto& path : found) {
    UniqueFd fd = open_dir(path);
    // Not a folder, or held by an installation that is still running.
    if (!fd || !lock(fd.get(), LOCK_EX | LOCK_NB)) continue;
    if (made_by_installation(fd.get())) remove_staging(path, fd.get());
  }
}

}  // namespace mirtel::update
