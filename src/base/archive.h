// gzip decompression and tar unpacking from memory, with libarchive.
#pragma once

#include <filesystem>

#include "base/bytes.h"
#include "base/outcome.h"

namespace mirtel {

// The decompressed bytes of a gzip stream (RFC 1952), every member checked against its CRC-32
// and length; or the decompressor's error text.
Outcome<Bytes> gunzip(const Bytes& data);

// Unpacks a gzip-compressed tar archive into the existing directory dir. Every entry stays
// inside dir: leading "/" characters are dropped, entries with a ".." component are skipped,
// and an entry that would be written through a symbolic link fails the unpacking. Permission
// bits are kept without set-user-id, set-group-id and sticky bits; owners are not applied.
// Only files, directories, symbolic links and hard links are unpacked. An entry at the relative
// path reserved, or beneath it, is skipped. Entries unpacked before a failure stay.
Outcome<void> unpack_tar_gz(const Bytes& data, const std::filesystem::path& dir,
                            const std::filesystem::path& reserved = {});

}  // namespace mirtel
