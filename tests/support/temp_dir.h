// A fresh temporary folder for a test.
#pragma once

#include <filesystem>

namespace mirtel::testing {

// Made under the system's temporary folder; removed with everything in it when the object goes,
// even when the test took its owner's permissions away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace mirtel::testing
