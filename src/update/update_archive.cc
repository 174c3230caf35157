#include "update/update_archive.h"

#include <memory>
#include <string>
#include <string_view>

#include <archive.h>
#include <archive_entry.h>

#include "base/fd_io.h"

namespace mirtel::update {
namespace {

constexpr const char* damaged = "the update archive is damaged";
constexpr const char* no_executable = "the update archive holds no \"mirtel\" executable";

struct ReaderFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderFree>;

std::string too_large(std::uint64_t max_unpacked) {
  constexpr std::uint64_t gib = std::uint64_t{1} << 30, mib = std::uint64_t{1} << 20;
  std::string size = max_unpacked % gib == 0   ? std::to_string(max_unpacked / gib) + " GiB"
                     : max_unpacked % mib == 0 ? std::to_string(max_unpacked / mib) + " MiB"
                                               : std::to_string(max_unpacked) + " bytes";
  return "the update archive unpacks to more than " + size;
}

bool gzip_compressed(archive* a) {
  for (int i = 0; i < archive_filter_count(a); ++i)
    if (archive_filter_code(a, i) == ARCHIVE_FILTER_GZIP) return true;
  return false;
}

bool named_executable(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  if (!name) return false;
  std::string_view n(name);
  while (n.ends_with('/')) n.remove_suffix(1);
  return n == "mirtel" || n == "./mirtel";
}

bool is_executable(archive_entry* entry) {
  return named_executable(entry) && !archive_entry_hardlink(entry) &&
         archive_entry_filetype(entry) == AE_IFREG;
}

std::uint64_t entry_size(archive_entry* entry) {
  const la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
  return size > 0 ? static_cast<std::uint64_t>(size) : 0;
}

// Everything the tar reader has taken from the unpacked stream so far: headers, contents and
// padding alike.
std::uint64_t bytes_read(archive* in) {
  const la_int64_t n = archive_filter_bytes(in, 0);
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

// Copies the current entry's content, at most budget bytes of it.
Outcome<void> copy_entry(archive* in, int out, std::uint64_t budget, std::uint64_t max_unpacked) {
  char buffer[64 * 1024];
  for (;;) {
    const la_ssize_t n = archive_read_data(in, buffer, sizeof buffer);
    if (n < 0) return fail(damaged);
    if (n == 0) return {};
    if (static_cast<std::uint64_t>(n) > budget) return fail(too_large(max_unpacked));
    budget -= static_cast<std::uint64_t>(n);
    if (auto written = write_all(out, std::string_view(buffer, static_cast<std::size_t>(n))); !written)
      return written;
  }
}

}  // namespace

Outcome<void> unpack_executable(const Bytes& archive_bytes, int out, std::uint64_t max_unpacked) {
  Reader reader(archive_read_new());
  if (!reader) return fail("out of memory");
  archive* in = reader.get();
  archive_read_support_filter_gzip(in);
  archive_read_support_format_tar(in);
  if (archive_read_open_memory(in, archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK ||
      !gzip_compressed(in))
    return fail(damaged);
  // Every byte read counts, headers too, so that a flood of empty entries is refused as soon as
  // one with content. Sizes are taken from the headers, so an entry that claims too much is
  // refused before its content is read. The whole archive is read: a second "mirtel" makes it
  // ambiguous.
  bool found = false;
  int named = 0;
  for (;;) {
    archive_entry* entry;
    const int rc = archive_read_next_header(in, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return fail(damaged);
    const std::uint64_t read = bytes_read(in);
    if (read > max_unpacked || entry_size(entry) > max_unpacked - read) return fail(too_large(max_unpacked));
    if (named_executable(entry) && ++named > 1) return fail(damaged);
    if (!is_executable(entry)) continue;
    found = true;
    if (auto copied = copy_entry(in, out, max_unpacked - read, max_unpacked); !copied) return copied;
  }
  if (!found) return fail(no_executable);
  return {};
}

}  // namespace mirtel::update
