// The folder an installation stages its files in, beside the executable it replaces. It holds
// the installation's marker and is locked for as long as the installation lives, so that a
// marked folder nobody locks is one that a killed installation left behind.
#pragma once

#include <filesystem>
#include <optional>
#include <utility>

#include "base/outcome.h"
#include "base/unique_fd.h"

namespace mirtel::update {

class StagingDir {
 public:
  // A fresh, locked and marked ".mirtel-update-XXXXXX" in dir.
  static Outcome<StagingDir> create_in(const std::filesystem::path& dir);

  StagingDir(StagingDir&& other) noexcept = default;
  StagingDir& operator=(StagingDir&&) = delete;
  // Removes what the installation wrote, then the folder when nothing else is in it.
  ~StagingDir();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  StagingDir(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::filesystem::path path_;
  UniqueFd fd_;
};

// Installations over the executables of one folder take turns: held for one installation, from
// before its staging folder is made until its new version is up or the previous one is back.
class InstallLock {
 public:
  // Waits for the installations before this one.
  static Outcome<InstallLock> take(const std::filesystem::path& dir);
  // Answers nothing while another installation runs.
  static std::optional<InstallLock> try_take(const std::filesystem::path& dir);

 private:
  explicit InstallLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Removes the staging folders in dir that killed installations left: those that hold the
// marker and nothing an installation does not write, or nothing at all, and that no running
// installation holds. Anything else named like them is left alone. Failures are of no use to
// anybody and dropped: the next call tries again.
void remove_abandoned_staging(const std::filesystem::path& dir);

}  // namespace mirtel::update
