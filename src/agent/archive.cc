#include "agent/archive.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <archive.h>
#include <archive_entry.h>

namespace mirtel {
namespace {

struct ReaderFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderFree>;
using Writer = std::unique_ptr<archive, WriterFree>;

constexpr const char* not_gzip = "not in gzip format";

std::string error_of(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "archive error " + std::to_string(archive_errno(a));
}

bool gzip_compressed(archive* a) {
  for (int i = 0; i < archive_filter_count(a); ++i) {
    if (archive_filter_code(a, i) == ARCHIVE_FILTER_GZIP) return true;
  }
  return false;
}

// A reader over data that accepts only gzip input, with the given format enabled (and the
// empty format, which stands for no content at all).
Outcome<Reader> open_gzip_reader(const Bytes& data, int (*support_format)(archive*)) {
  Reader reader(archive_read_new());
  if (!reader) return fail("out of memory");
  archive_read_support_filter_gzip(reader.get());
  support_format(reader.get());
  archive_read_support_format_empty(reader.get());
  if (archive_read_open_memory(reader.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return fail(error_of(reader.get()));
  }
  // The filters are chosen when the archive is opened.
  if (!gzip_compressed(reader.get())) return fail(not_gzip);
  return reader;
}

// The place of an archive path inside root: leading "/" dropped; nothing for a path with a ".."
// component or for the root itself.
std::optional<std::filesystem::path> inside(const std::filesystem::path& root, const char* name) {
  if (!name) return std::nullopt;
  std::string_view rest(name);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::filesystem::path relative;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part == "..") return std::nullopt;
    if (part.empty() || part == ".") continue;
    relative /= part;
  }
  if (relative.empty()) return std::nullopt;
  return root / relative;
}

bool unpacked_kind(archive_entry* entry) {
  if (archive_entry_hardlink(entry)) return true;
  const auto type = archive_entry_filetype(entry);
  return type == AE_IFREG || type == AE_IFDIR || type == AE_IFLNK;
}

// Points entry at its place inside root; false when the entry is to be skipped.
bool place_entry(archive_entry* entry, const std::filesystem::path& root) {
  if (!unpacked_kind(entry)) return false;
  const auto path = inside(root, archive_entry_pathname(entry));
  if (!path) return false;
  if (const char* link = archive_entry_hardlink(entry)) {
    const auto target = inside(root, link);
    if (!target) return false;
    archive_entry_set_hardlink(entry, target->c_str());
  }
  archive_entry_set_pathname(entry, path->c_str());
  archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
  return true;
}

Outcome<void> copy_data(archive* reader, archive* writer) {
  for (;;) {
    const void* block;
    std::size_t size;
    la_int64_t offset;
    const int rc = archive_read_data_block(reader, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_WARN) return fail(error_of(reader));
    if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN) {
      return fail(error_of(writer));
    }
  }
}

}  // namespace

Outcome<Bytes> gunzip(const Bytes& data) {
  auto reader = open_gzip_reader(data, archive_read_support_format_raw);
  if (!reader) return reader.failure();
  archive* a = reader->get();
  archive_entry* entry;
  const int rc = archive_read_next_header(a, &entry);
  Bytes out;
  if (rc == ARCHIVE_EOF) return out;  // a gzip stream of nothing
  if (rc < ARCHIVE_WARN) return fail(error_of(a));
  std::uint8_t buffer[64 * 1024];
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
    if (n < 0) return fail(error_of(a));
    if (n == 0) return out;
    out.insert(out.end(), buffer, buffer + n);
  }
}

Outcome<void> unpack_tar_gz(const Bytes& data, const std::filesystem::path& dir) {
  // A symbolic link above dir would otherwise count as an entry written through a link.
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::canonical(dir, ec);
  if (ec) return fail(system_error_text(ec.value()));

  auto reader = open_gzip_reader(data, archive_read_support_format_tar);
  if (!reader) return reader.failure();
  archive* in = reader->get();
  Writer writer(archive_write_disk_new());
  if (!writer) return fail("out of memory");
  archive* out = writer.get();
  archive_write_disk_set_options(out, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                          ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  for (;;) {
    archive_entry* entry;
    const int rc = archive_read_next_header(in, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return fail(error_of(in));
    if (!place_entry(entry, root)) {
      if (archive_read_data_skip(in) < ARCHIVE_WARN) return fail(error_of(in));
      continue;
    }
    if (archive_write_header(out, entry) < ARCHIVE_WARN) return fail(error_of(out));
    if (archive_entry_size(entry) > 0) {
      if (auto copied = copy_data(in, out); !copied) return copied;
    }
    if (archive_write_finish_entry(out) < ARCHIVE_WARN) return fail(error_of(out));
  }
  // Directory permissions are applied here, after their contents were written.
  if (archive_write_close(out) != ARCHIVE_OK) return fail(error_of(out));
  return {};
}

}  // namespace mirtel
