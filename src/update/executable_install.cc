#include "update/executable_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "agent/archive.h"
#include "lib/unique_fd.h"

namespace mirtel::update {
namespace {

constexpr const char* executable_name = "mirtel";

// A directory that is removed with its contents when the object goes.
class StagingDir {
 public:
  static Outcome<StagingDir> create_beside(const std::filesystem::path& target) {
    std::string tmpl = (target.parent_path() / ".mirtel-update-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return fail(system_error_text(errno));
    return StagingDir(tmpl);
  }
  StagingDir(StagingDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  StagingDir& operator=(StagingDir&&) = delete;
  ~StagingDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit StagingDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

Outcome<void> fsync_fd(int fd) {
  while (::fsync(fd) != 0)
    if (errno != EINTR) return fail(system_error_text(errno));
  return {};
}

// Makes the unpacked executable ready to run and durable. It is opened without following
// links, so only a regular file that the archive itself held qualifies.
Outcome<void> prepare_executable(const std::filesystem::path& staged) {
  UniqueFd fd(::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("the update archive holds no \"mirtel\" executable");
  if (::fchmod(fd.get(), 0755) != 0) return fail(system_error_text(errno));
  return fsync_fd(fd.get());
}

void sync_directory(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The rename is done; a failing sync only weakens durability.
  if (fd.get() >= 0) (void)fsync_fd(fd.get());
}

}  // namespace

Outcome<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(system_error_text(ec.value()));
  // The kernel marks an executable that was removed or replaced since it started.
  if (path.string().ends_with(" (deleted)")) return fail("the running executable has been removed");
  return path;
}

Outcome<void> install_executable(const Bytes& archive, const std::filesystem::path& target) {
  auto staging = StagingDir::create_beside(target);
  if (!staging) return staging.failure();
  if (auto unpacked = unpack_tar_gz(archive, staging->path()); !unpacked) return unpacked;
  const auto staged = staging->path() / executable_name;
  if (auto prepared = prepare_executable(staged); !prepared) return prepared;
  if (::rename(staged.c_str(), target.c_str()) != 0) return fail(system_error_text(errno));
  sync_directory(target.parent_path());
  return {};
}

}  // namespace mirtel::update
