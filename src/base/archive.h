// gzip decompression and tar unpacking from memory, with libarchive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <span>

#include "base/bytes.h"
#include "base/outcome.h"

namespace mirtel {

inline constexpr std::uint64_t no_size_bound = std::numeric_limits<std::uint64_t>::max();

// A gzip stream (RFC 1952) decompressed piece by piece, so that no more than one piece is held
// at a time. Every member is checked against its CRC-32 and length, and nothing but further
// members may follow one.
class GzipReader {
 public:
  // data must outlive the reader.
  explicit GzipReader(std::span<const std::uint8_t> data);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // The next decompressed bytes, valid until the next call; empty once the stream has ended
  // well. Otherwise the decompressor's error text, and every later call gives it again.
  Outcome<std::span<const std::uint8_t>> next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The decompressed bytes of a gzip stream (RFC 1952), every member checked against its CRC-32
// and length; or the decompressor's error text.
Outcome<Bytes> gunzip(const Bytes& data);

// Unpacks a gzip-compressed tar archive into the existing directory dir. Every entry stays
// inside dir: leading "/" characters are dropped, entries with a ".." component are skipped,
// and an entry that would be written through a symbolic link fails the unpacking. Permission
// bits are kept without set-user-id, set-group-id and sticky bits; owners are not applied.
// Only files, directories, symbolic links and hard links are unpacked. An entry at the relative
// path reserved, or beneath it, is skipped. The gzip stream is checked as gunzip checks it, to
// its end, also past the archive's end; a stream that decompresses to more than max_unpacked
// bytes fails. Entries unpacked before a failure stay.
Outcome<void> unpack_tar_gz(const Bytes& data, const std::filesystem::path& dir,
                            const std::filesystem::path& reserved = {},
                            std::uint64_t max_unpacked = no_size_bound);

}  // namespace mirtel
