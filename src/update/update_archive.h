// Reading the executable out of an update archive: a gzip-compressed tar whose top level holds
// the new executable as a regular file named "mirtel" ("./mirtel" is the same).
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/outcome.h"

namespace mirtel::update {

// Far above any real build, far below what fills a disk.
inline constexpr std::uint64_t max_unpacked_update = std::uint64_t{1} << 30;

// Writes the content of the archive's "mirtel" to the file open at out. Nothing else of the
// archive reaches the disk; the other entries are read past, and everything read of the
// unpacked stream (headers, contents and padding of every entry, "mirtel" included) may add up
// to max_unpacked bytes at most. An archive with more than one entry named "mirtel" is damaged.
// The failure texts are the installer's own, never the decompressor's: they name no path.
Outcome<void> unpack_executable(const Bytes& archive, int out, std::uint64_t max_unpacked);

}  // namespace mirtel::update
