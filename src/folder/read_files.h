// Reading many files of a project folder into one reply buffer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/outcome.h"

namespace mirtel {

inline constexpr std::uint64_t read_file_limit = 50ull << 20;    // per file, inclusive
inline constexpr std::uint64_t read_reply_budget = 64ull << 20;  // tested before each path
inline constexpr std::uint64_t not_delivered = ~0ull;

// The answer of folder_read: a little-endian u32 count, one u64 length per path (not_delivered
// for a path withheld or unreadable), then the delivered bytes back to back.
using FolderReadReply = Bytes;

// Two moments in the read of one path, where another program may change the folder; tests
// change it there.
class ReadSteps {
 public:
  virtual ~ReadSteps() = default;
  // The directories on the way are open; the file name beneath dir is not opened yet.
  virtual void before_open(int dir, const std::string& name) = 0;
  // The file is open and fit to read; nothing is read yet.
  virtual void before_read(int dir, const std::string& name) = 0;
};

// Paths through credential directories and secret files are withheld. Fails with "missing"
// when root (canonical) cannot be opened.
Outcome<FolderReadReply> read_files_blocking(const std::filesystem::path& root,
                                             const std::vector<std::string>& paths,
                                             ReadSteps* steps = nullptr);

}  // namespace mirtel
