/*
 * Builds gzip-compressed archives in memory for tests by driving libarchive's writer into a
 * std::string, and also hashes and scripts test payloads. tar_gz and gzip both go through
 * write_gzipped, which sets a format and the gzip filter, opens the writer on an appending
 * callback, lets a callback add entries, then closes; any libarchive error aborts the process
 * through check. sha256_of hex-encodes a libsodium digest, and self_extracting_script assembles a
 * shell script's text.
 */
#include "service_mock/archive_builder.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <archive.h>
#include <archive_entry.h>

#include <sodium.h>

namespace mirtel::testing {
namespace {

struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Aborts only on ARCHIVE_FAILED or ARCHIVE_FATAL, which lie below ARCHIVE_WARN; warnings pass, and
// libarchive's error text is printed before aborting.
void check(int rc, archive* a) {
  if (rc < ARCHIVE_WARN) {
    std::fprintf(stderr, "archive builder: %s\n", archive_error_string(a));
    std::abort();
  }
}

// Files and hard links both fall to AE_IFREG; tar_gz tells a hard link apart by the hardlink
// target it sets on the entry.
int archive_kind(TarEntry::Kind kind) {
  switch (kind) {
    case TarEntry::Kind::directory: return AE_IFDIR;
    case TarEntry::Kind::symlink: return AE_IFLNK;
    case TarEntry::Kind::fifo: return AE_IFIFO;
    default: return AE_IFREG;
  }
}

// Writes entries with the given format and one gzip filter into a string.
template <class AddEntries>
std::string write_gzipped(int (*set_format)(archive*), AddEntries add_entries) {
  std::unique_ptr<archive, WriterFree> writer(archive_write_new());
  archive* a = writer.get();
  check(set_format(a), a);
  check(archive_write_add_filter_gzip(a), a);
  // A last block of one byte keeps libarchive from padding the output to its block size, so the
  // string ends where the compressed stream ends.
  check(archive_write_set_bytes_in_last_block(a, 1), a);
  std::string out;
  // Takes every byte it is given and reports it all written, so libarchive never sees a short
  // write.
  const auto append = [](archive*, void* client, const void* data, std::size_t size) -> la_ssize_t {
    static_cast<std::string*>(client)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
  };
  check(archive_write_open(a, &out, nullptr, append, nullptr), a);
  add_entries(a);
  // Closing flushes the gzip trailer; the string is complete only after it.
  check(archive_write_close(a), a);
  return out;
}

}  // namespace

std::string tar_gz(const std::vector<TarEntry>& entries) {
  return write_gzipped(archive_write_set_format_ustar, [&](archive* a) {
    for (const TarEntry& e : entries) {
      std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
      archive_entry_set_pathname(entry.get(), e.path.c_str());
      archive_entry_set_filetype(entry.get(), archive_kind(e.kind));
      archive_entry_set_perm(entry.get(), e.mode);
      // A fixed mtime keeps entry headers independent of when the test runs.
      archive_entry_set_mtime(entry.get(), 1700000000, 0);
      if (e.kind == TarEntry::Kind::symlink) archive_entry_set_symlink(entry.get(), e.link.c_str());
      if (e.kind == TarEntry::Kind::hardlink) archive_entry_set_hardlink(entry.get(), e.link.c_str());
      // Only plain files announce a size; other kinds keep size zero and get no data written.
      if (e.kind == TarEntry::Kind::file) archive_entry_set_size(entry.get(), e.content.size());
      check(archive_write_header(a, entry.get()), a);
      if (e.kind == TarEntry::Kind::file && !e.content.empty()) {
        // A negative result is an error, routed through check as fatal so it aborts with
        // libarchive's message.
        if (archive_write_data(a, e.content.data(), e.content.size()) < 0) check(ARCHIVE_FATAL, a);
      }
    }
  });
}

std::string gzip(std::string_view data) {
  // The raw format writes the single entry's data with no archive headers, leaving a plain gzip
  // stream of data.
  return write_gzipped(archive_write_set_format_raw, [&](archive* a) {
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_size(entry.get(), data.size());
    check(archive_write_header(a, entry.get()), a);
    if (!data.empty() && archive_write_data(a, data.data(), data.size()) < 0) check(ARCHIVE_FATAL, a);
  });
}

std::string sha256_of(std::string_view data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // Two hex digits per digest byte plus the terminating NUL: 32 bytes need 65 chars, and 64 are
  // returned.
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

std::string self_extracting_script(int exit_code, std::string_view marker) {
  // With "-o/tmp/x" as first argument, ${1#-o} gives dir=/tmp/x; a failing mkdir exits with 9
  // instead of exit_code.
  std::string script =
      "#!/bin/sh\n"
      "dir=\"${1#-o}\"\n"
      "mkdir -p \"$dir/bin\" || exit 9\n"
      "printf 'tool' > \"$dir/bin/tool\"\n"
      "printf '%s\\n' \"$@\" > \"$dir/args\"\n";
  // For marker "done" this adds printf '%s' 'done' > "$dir/.ok"; the marker is placed inside
  // single quotes.
  if (!marker.empty()) script += "printf '%s' '" + std::string(marker) + "' > \"$dir/.ok\"\n";
  return script + "exit " + std::to_string(exit_code) + "\n";
}

}  // namespace mirtel::testing
