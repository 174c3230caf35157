/*
 * Installs a new executable from an update archive. Under a folder-wide install lock it checks
 * that the target is still the file the program started from, removes abandoned staging folders,
 * writes the unpacked executable into a new staging folder and swaps it with the target in one
 * rename. The returned Installation keeps the lock and the staging folder, which then holds the
 * previous executable, so roll_back can rename it back.
 */
#include "update/executable_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "base/executable_path.h"
#include "base/fd_io.h"
#include "base/unique_fd.h"

namespace mirtel::update {
namespace {

constexpr const char* executable_name = "mirtel";

std::filesystem::path folder_of(const std::filesystem::path& file) {
  // A bare file name has an empty parent, so "." keeps the lock, staging and sync in the current
  // folder.
  return file.parent_path().empty() ? "." : file.parent_path();
}

void sync_directory(const std::filesystem::path& dir) {
  // The folder is opened read-only as a directory so that its entries, changed by the rename, can
  // be flushed.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The rename is done; a failing sync only weakens durability.
  if (fd) (void)sync_to_disk(fd.get());
}

// Writes the archive's executable into the staging folder, ready to run and on the disk.
Outcome<void> stage_executable(const Bytes& archive, const StagingDir& staging, std::uint64_t max_unpacked) {
  // O_EXCL and O_NOFOLLOW refuse any file or link already under the name. Mode 0700 keeps others
  // from reading or running it until fchmod.
  UniqueFd fd(
      ::openat(staging.fd(), executable_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!fd) return fail(system_error_text(errno));
  if (auto unpacked = unpack_executable(archive, fd.get(), max_unpacked); !unpacked) return unpacked;
  // fchmod sets the mode outright, so the file ends at exactly 0755, with no set-id bits, whatever
  // the archive entry said.
  if (::fchmod(fd.get(), 0755) != 0) return fail(system_error_text(errno));
  if (auto synced = sync_to_disk(fd.get()); !synced) return synced;
  // A file still open for writing cannot be started.
  if (fd.close() != 0) return fail(system_error_text(errno));
  return {};
}

}  // namespace

Outcome<std::filesystem::path> running_executable() {
  const auto& program = program_at_start();
  if (!program) return program.failure();
  return program->path;
}

Outcome<void> Installation::roll_back() {
  if (::renameat(staging_.fd(), executable_name, AT_FDCWD, target_.c_str()) != 0)
    return fail(system_error_text(errno));
  sync_directory(folder_of(target_));
  return {};
}

Outcome<Installation> install_executable(const Bytes& archive, const std::filesystem::path& target,
                                         std::optional<FileIdentity> expected, std::uint64_t max_unpacked) {
  const std::filesystem::path dir = folder_of(target);
  auto lock = InstallLock::take(dir);
  if (!lock) return lock.failure();
  if (expected) {
    auto now = file_identity(target);
    if (!now) return now.failure();
    if (*now != *expected) return fail("the executable has been replaced since the application started");
  }
  remove_abandoned_staging(dir);
  auto staging = StagingDir::create_in(dir);
  if (!staging) return staging.failure();
  if (auto staged = stage_executable(archive, *staging, max_unpacked); !staged) return staged.failure();
  // One step, so the target is never missing: the previous executable takes the staged name.
  const auto staged = staging->path() / executable_name;
  // RENAME_EXCHANGE fails unless both names exist. The lock is held throughout, so no other
  // installation swaps in between.
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0)
    return fail(system_error_text(errno));
  sync_directory(dir);
  // The lock moves into the Installation, so other installations in this folder wait until it is
  // destroyed.
  return Installation(std::move(*lock), std::move(*staging), target);
}

Outcome<Installation> install_over(const RunningProgram& program, const Bytes& archive) {
  return install_executable(archive, program.path, program.file);
}

}  // namespace mirtel::update
