/*
 * Builds fixtures for updater tests. Key pairs and signatures come from running the minisign
 * program on files in a temporary directory. Gzip-compressed tar archives are assembled in memory
 * through libarchive. GzipWriter owns the libarchive writer and a fixed output buffer; make_tar_gz
 * and make_tar_gz_header_only feed data into it and take the bytes with finish(). abandon_staging
 * forks a child that creates a staging folder and exits without running destructors, and the child
 * reports the folder's path back over a pipe.
 */
#include "update/update_test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include "base/run_program.h"
#include "read_file.h"
#include "update/staging_dir.h"

namespace mirtel::update::testing {
namespace {

// Runs minisign with args; its output goes to /dev/null. Throws when it fails.
void run_minisign(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"minisign"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The program is looked up on PATH, and standard input comes from the null device, so a prompt
  // reads end of input instead of blocking the test.
  if (auto ran = run_program({.path = "minisign",
                              .argv = std::move(argv),
                              .in = StdStream::null_device(),
                              .out = StdStream::null_device(),
                              .search_path = true});
      !ran) {
    throw std::runtime_error(ran.error());
  }
}

void write_file(const std::filesystem::path& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // Stream failures are sticky, so one check after the write covers both the open and the write.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// An archive writer of the given format that gzip-compresses into memory.
class GzipWriter {
 public:
  // The format and the gzip filter must be set before archive_write_open_memory. The writer fills
  // the preallocated out_ and keeps the byte count in used_, so output is capped at capacity.
  GzipWriter(int (*set_format)(archive*), std::size_t capacity) : a_(archive_write_new()), out_(capacity) {
    set_format(a_.get());
    archive_write_add_filter_gzip(a_.get());
    if (archive_write_open_memory(a_.get(), out_.data(), out_.size(), &used_) != ARCHIVE_OK)
      throw std::runtime_error("cannot open archive");
  }
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  archive* get() { return a_.get(); }
  Bytes finish() {
    // Closing flushes the gzip trailer and updates used_; only then is truncating to used_
    // correct. The buffer is moved out, so finish is a one-shot call.
    archive_write_close(a_.get());
    out_.resize(used_);
    return std::move(out_);
  }

 private:
  struct Free {
    void operator()(archive* a) const { archive_write_free(a); }
  };
  std::unique_ptr<archive, Free> a_;
  Bytes out_;
  std::size_t used_ = 0;
};

}  // namespace

std::string base64(const std::string& text) {
  // The encoded length includes a terminating NUL; for example, 3 bytes of text give 4 characters
  // plus the NUL, which is 5.
  std::string out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

MinisignKeys::MinisignKeys() {
  run_minisign(
      {"-G", "-W", "-p", (dir_.path() / "key.pub").string(), "-s", (dir_.path() / "key.sec").string()});
}

std::string MinisignKeys::public_key_file() const {
  return ::mirtel::testing::read_file(dir_.path() / "key.pub");
}

std::string MinisignKeys::public_key_base64() const {
  std::string b64 = base64(public_key_file());
  // The configured form carries no "=" fill.
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

std::string MinisignKeys::sign(const Bytes& data, const std::string& trusted_comment, bool legacy) const {
  auto file = dir_.path() / "data";
  auto sig = dir_.path() / "data.minisig";
  write_file(file, data);
  // Each call reuses the same file names, so deleting the old signature keeps read_file from
  // returning an earlier call's output.
  std::filesystem::remove(sig);
  std::vector<std::string> args{"-S",         "-s",          (dir_.path() / "key.sec").string(),
                                "-m",         file.string(), "-x",
                                sig.string(), "-t",          trusted_comment};
  if (legacy) args.push_back("-l");
  run_minisign(args);
  return ::mirtel::testing::read_file(sig);
}

TarEntry file_entry(std::string name, std::string content, unsigned mode) {
  TarEntry e;
  e.name = std::move(name);
  e.content = std::move(content);
  e.mode = mode;
  return e;
}

TarEntry directory_entry(std::string name) {
  TarEntry e;
  e.name = std::move(name);
  e.kind = TarEntry::Kind::directory;
  return e;
}

TarEntry link_entry(std::string name, TarEntry::Kind kind, std::string target) {
  TarEntry e;
  e.name = std::move(name);
  e.kind = kind;
  e.link_target = std::move(target);
  return e;
}

Bytes make_tar_gz(const std::vector<TarEntry>& entries) {
  // Output is limited to 1 MiB of compressed bytes. Entries are written in the given order.
  GzipWriter a(archive_write_set_format_pax_restricted, std::size_t{1} << 20);
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_perm(entry.get(), e.mode);
    switch (e.kind) {
      case TarEntry::Kind::file:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Kind::directory: archive_entry_set_filetype(entry.get(), AE_IFDIR); break;
      case TarEntry::Kind::symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.link_target.c_str());
        break;
      // A hard link is written as a regular entry with size 0 and a link target, so no data
      // follows its header.
      case TarEntry::Kind::hardlink:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.link_target.c_str());
        break;
    }
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK)
      throw std::runtime_error("cannot write archive entry");
    // Only regular files carry data; the size written here must match the size set on the header.
    if (e.kind == TarEntry::Kind::file) archive_write_data(a.get(), e.content.data(), e.content.size());
  }
  return a.finish();
}

Bytes make_tar_gz_header_only(const std::string& name, std::uint64_t size) {
  // A ustar header written by hand: a tar writer would insist on the content.
  std::string header(512, '\0');
  auto field = [&](std::size_t offset, const std::string& text) {
    header.replace(offset, text.size(), text);
  };
  auto octal = [](std::uint64_t value, int digits) {
    std::string text(static_cast<std::size_t>(digits), '0');
    // Digits fill from the right and the rest stay '0'; for example, octal(0755, 7) gives
    // "0000755".
    for (int i = digits - 1; i >= 0 && value; --i, value >>= 3)
      text[static_cast<std::size_t>(i)] = char('0' + (value & 7));
    return text;
  };
  field(0, name);
  field(100, octal(0755, 7));
  field(108, octal(0, 7));
  field(116, octal(0, 7));
  field(124, octal(size, 11));
  field(136, octal(0, 11));
  // The checksum is the byte sum taken while its own field holds eight spaces, so this step must
  // come before the sum.
  field(148, std::string(8, ' '));
  field(156, "0");
  field(257, std::string("ustar\0", 6) + "00");
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  // The checksum is stored as six octal digits, then a NUL, then a space.
  field(148, octal(sum, 6) + std::string("\0 ", 2));

  // The raw format adds no tar framing, so the output is exactly the gzip of this header, with no
  // content and no end-of-archive blocks.
  GzipWriter a(archive_write_set_format_raw, std::size_t{1} << 16);
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                      archive_entry_free);
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_pathname(entry.get(), "raw");
  if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK)
    throw std::runtime_error("cannot write archive entry");
  archive_write_data(a.get(), header.data(), header.size());
  return a.finish();
}

std::filesystem::path abandon_staging(const std::filesystem::path& dir, const std::string& content) {
  int report[2];
  if (::pipe(report) != 0) return {};
  const pid_t child = ::fork();
  // The child creates the folder, writes the partial executable and sends its path. std::_Exit
  // skips the StagingDir destructor, so the folder stays behind.
  if (child == 0) {
    auto staging = StagingDir::create_in(dir);
    if (!staging) std::_Exit(1);
    std::ofstream(staging->path() / "mirtel") << content;
    const std::string path = staging->path().string();
    (void)!::write(report[1], path.data(), path.size());
    std::_Exit(0);
  }
  ::close(report[1]);
  char buffer[4096];
  // One read takes the whole path, up to 4096 bytes.
  const ssize_t n = ::read(report[0], buffer, sizeof buffer);
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  return n > 0 ? std::filesystem::path(std::string(buffer, static_cast<std::size_t>(n)))
               : std::filesystem::path();
}

}  // namespace mirtel::update::testing
