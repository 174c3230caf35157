// Installs an update archive (see update_archive.h) over the running executable, keeping the
// previous executable until the new one has started.
#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>

#include "base/bytes.h"
#include "base/outcome.h"
#include "update/staging_dir.h"
#include "update/update_archive.h"

namespace mirtel::update {

// The path of the running executable, while it is still the file that was started.
Outcome<std::filesystem::path> running_executable();

// The new executable in place of the previous one, which waits in the staging folder until
// this object goes: then the folder is removed with it.
class Installation {
 public:
  Installation(StagingDir staging, std::filesystem::path target)
      : staging_(std::move(staging)), target_(std::move(target)) {}

  // Puts the previous executable back in place: the new one cannot be started.
  Outcome<void> roll_back();

 private:
  StagingDir staging_;
  std::filesystem::path target_;
};

// Removes what killed installations left beside target, unpacks the archive's executable into
// a fresh staging folder beside it, makes it 0755 (no set-id bits), syncs it and swaps it with
// target in one step. On failure target is untouched and nothing stays behind.
Outcome<Installation> install_executable(const Bytes& archive, const std::filesystem::path& target,
                                         std::uint64_t max_unpacked = max_unpacked_update);

}  // namespace mirtel::update
