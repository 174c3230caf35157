// The folder an installation stages its files in, beside the executable it replaces. It is
// locked for as long as the installation lives, so that a folder nobody locks is one that a
// killed installation left behind.
#pragma once

#include <filesystem>
#include <utility>

#include "base/outcome.h"
#include "base/unique_fd.h"

namespace mirtel::update {

class StagingDir {
 public:
  // A fresh, locked ".mirtel-update-XXXXXX" in dir.
  static Outcome<StagingDir> create_in(const std::filesystem::path& dir);

  StagingDir(StagingDir&& other) noexcept = default;
  StagingDir& operator=(StagingDir&&) = delete;
  ~StagingDir();  // removes the folder with everything in it

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  StagingDir(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::filesystem::path path_;
  UniqueFd fd_;
};

// Removes every staging folder in dir that no running installation holds. Failures are of no
// use to anybody and dropped: the next call tries again.
void remove_abandoned_staging(const std::filesystem::path& dir);

}  // namespace mirtel::update
