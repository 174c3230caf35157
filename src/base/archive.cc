#include "base/archive.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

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

bool starts_member(const Bytef* at, std::size_t size) { return size >= 2 && at[0] == 0x1f && at[1] == 0x8b; }

// What libarchive reads an archive from: the decompressed stream, counted against a bound.
struct TarSource {
  GzipReader gzip;
  std::uint64_t max_unpacked;
  std::uint64_t unpacked = 0;
  std::string failure;  // why the last read failed

  // The next piece, or false with failure set.
  bool next(std::span<const std::uint8_t>& piece) {
    auto got = gzip.next();
    if (!got) {
      failure = got.error();
      return false;
    }
    unpacked += got->size();
    if (unpacked > max_unpacked) {
      failure = "gzip stream larger than " + std::to_string(max_unpacked) + " bytes unpacked";
      return false;
    }
    piece = *got;
    return true;
  }
};

la_ssize_t read_tar(archive* a, void* client, const void** buffer) {
  auto* source = static_cast<TarSource*>(client);
  std::span<const std::uint8_t> piece;
  if (!source->next(piece)) {
    archive_set_error(a, EIO, "%s", source->failure.c_str());
    return -1;
  }
  *buffer = piece.data();
  return static_cast<la_ssize_t>(piece.size());
}

// A reader of a tar archive (or of the empty format, which stands for no content at all) from
// the decompressed stream of source.
Outcome<Reader> open_tar_reader(TarSource& source) {
  Reader reader(archive_read_new());
  if (!reader) return fail("out of memory");
  archive_read_support_format_tar(reader.get());
  archive_read_support_format_empty(reader.get());
  if (archive_read_open(reader.get(), &source, nullptr, read_tar, nullptr) != ARCHIVE_OK) {
    return fail(source.failure.empty() ? error_of(reader.get()) : source.failure);
  }
  return reader;
}

// The rest of the stream after the archive's end, read only to check it.
Outcome<void> drain(TarSource& source) {
  for (std::span<const std::uint8_t> piece;;) {
    if (!source.next(piece)) return fail(source.failure);
    if (piece.empty()) return {};
  }
}

// An archive path as a path relative to the target: leading "/" dropped; nothing for a path
// with a ".." component or for the target itself.
std::optional<std::filesystem::path> relative_path(const char* name) {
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
  return relative;
}

// Whether the relative path is reserved or lies beneath it; nothing is reserved when it is empty.
bool within(const std::filesystem::path& relative, const std::filesystem::path& reserved) {
  if (reserved.empty()) return false;
  const auto [reserved_end, ignored] =
      std::mismatch(reserved.begin(), reserved.end(), relative.begin(), relative.end());
  return reserved_end == reserved.end();
}

bool unpacked_kind(archive_entry* entry) {
  if (archive_entry_hardlink(entry)) return true;
  const auto type = archive_entry_filetype(entry);
  return type == AE_IFREG || type == AE_IFDIR || type == AE_IFLNK;
}

// Points entry at its place inside root; false when the entry is to be skipped.
bool place_entry(archive_entry* entry, const std::filesystem::path& root,
                 const std::filesystem::path& reserved) {
  if (!unpacked_kind(entry)) return false;
  const auto path = relative_path(archive_entry_pathname(entry));
  if (!path || within(*path, reserved)) return false;
  if (const char* link = archive_entry_hardlink(entry)) {
    const auto target = relative_path(link);
    if (!target) return false;
    archive_entry_set_hardlink(entry, (root / *target).c_str());
  }
  archive_entry_set_pathname(entry, (root / *path).c_str());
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

struct GzipReader::State {
  std::span<const std::uint8_t> data;
  z_stream z{};
  bool started = false;  // inflateInit2 done
  bool ended = false;    // the stream ended well
  std::string failure;
  std::size_t given = 0;  // bytes of data handed to zlib so far; it takes at most 4 GiB at once
  Bytef buffer[64 * 1024];

  ~State() {
    if (started) inflateEnd(&z);
  }
  void feed() {
    if (z.avail_in > 0 || given == data.size()) return;
    const std::size_t n = std::min<std::size_t>(data.size() - given, 1u << 30);
    z.next_in = const_cast<Bytef*>(data.data() + given);
    z.avail_in = static_cast<uInt>(n);
    given += n;
  }
  Outcome<std::span<const std::uint8_t>> failed(std::string text) {
    failure = std::move(text);
    return fail(failure);
  }
};

GzipReader::GzipReader(std::span<const std::uint8_t> data) : state_(std::make_unique<State>()) {
  state_->data = data;
}

GzipReader::~GzipReader() = default;

Outcome<std::span<const std::uint8_t>> GzipReader::next() {
  // zlib rather than libarchive: it checks every member's CRC-32 and length.
  State& s = *state_;
  if (!s.failure.empty()) return fail(s.failure);
  if (s.ended) return std::span<const std::uint8_t>();
  if (!s.started) {
    if (!starts_member(s.data.data(), s.data.size())) return s.failed(not_gzip);
    if (inflateInit2(&s.z, 16 + MAX_WBITS) != Z_OK) return s.failed(s.z.msg ? s.z.msg : "out of memory");
    s.started = true;
  }
  for (;;) {
    s.feed();
    s.z.next_out = s.buffer;
    s.z.avail_out = sizeof s.buffer;
    const int rc = inflate(&s.z, Z_NO_FLUSH);
    const std::span<const std::uint8_t> piece(s.buffer, sizeof s.buffer - s.z.avail_out);
    if (rc == Z_OK) {
      if (!piece.empty()) return piece;
      continue;
    }
    if (rc == Z_BUF_ERROR) return s.failed("unexpected end of the gzip stream");
    if (rc != Z_STREAM_END) return s.failed(s.z.msg ? s.z.msg : "gzip error " + std::to_string(rc));
    // A gzip file may hold several members, one after the other.
    s.feed();
    if (s.z.avail_in == 0) {
      s.ended = true;
    } else if (!starts_member(s.z.next_in, s.z.avail_in)) {
      // The member's own bytes first; the next call tells what follows it.
      s.failure = "trailing garbage after the gzip stream";
      if (piece.empty()) return fail(s.failure);
      return piece;
    } else {
      inflateReset(&s.z);
    }
    if (!piece.empty()) return piece;
    if (s.ended) return piece;
  }
}

Outcome<Bytes> gunzip(const Bytes& data) {
  GzipReader reader(data);
  Bytes out;
  for (;;) {
    auto piece = reader.next();
    if (!piece) return piece.failure();
    if (piece->empty()) return out;
    out.insert(out.end(), piece->begin(), piece->end());
  }
}

Outcome<void> unpack_tar_gz(const Bytes& data, const std::filesystem::path& dir,
                            const std::filesystem::path& reserved, std::uint64_t max_unpacked) {
  // A symbolic link above dir would otherwise count as an entry written through a link.
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::canonical(dir, ec);
  if (ec) return fail(system_error_text(ec.value()));

  TarSource source{GzipReader(data), max_unpacked, 0, {}};
  auto reader = open_tar_reader(source);
  if (!reader) return reader.failure();
  archive* in = reader->get();
  Writer writer(archive_write_disk_new());
  if (!writer) return fail("out of memory");
  archive* out = writer.get();
  archive_write_disk_set_options(
      out, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  for (;;) {
    archive_entry* entry;
    const int rc = archive_read_next_header(in, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return fail(error_of(in));
    if (!place_entry(entry, root, reserved)) {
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
  // The archive ends before the stream does: its trailer, and anything after it, are still
  // unread.
  return drain(source);
}

}  // namespace mirtel
