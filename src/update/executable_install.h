// Installs an update archive (see update_archive.h) over the running executable, keeping the
// previous executable until the new one is up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/bytes.h"
#include "base/executable_path.h"
#include "base/outcome.h"
#include "update/staging_dir.h"
#include "update/update_archive.h"

namespace mirtel::update {

// The running executable's path, as it was when the application started.
Outcome<std::filesystem::path> running_executable();

// The new executable in place of the previous one, which waits in the staging folder until
// this object goes: then the folder is removed with it, and the next installation may start.
class Installation {
 public:
  Installation(InstallLock lock, StagingDir staging, std::filesystem::path target)
      : lock_(std::move(lock)), staging_(std::move(staging)), target_(std::move(target)) {}

  // Puts the previous executable back in place: the new one cannot be started.
  Outcome<void> roll_back();

 private:
  InstallLock lock_;  // released last, once the staging folder is gone
  StagingDir staging_;
  std::filesystem::path target_;
};

// Waits for any other installation in target's folder, removes what killed installations left
// beside target, unpacks the archive's executable into a fresh staging folder beside it, makes
// it 0755 (no set-id bits), syncs it and swaps it with target in one step. With expected set,
// refuses when target is no longer that file (another installation has replaced it since this
// program started). On failure target is untouched and nothing stays behind.
Outcome<Installation> install_executable(const Bytes& archive, const std::filesystem::path& target,
                                         std::optional<FileIdentity> expected = std::nullopt,
                                         std::uint64_t max_unpacked = max_unpacked_update);

// Over the program this process runs, as it was at start.
Outcome<Installation> install_over(const RunningProgram& program, const Bytes& archive);

}  // namespace mirtel::update
