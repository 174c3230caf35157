// The bridge program "mirtel" in the bin directory, kept at the version the service announces.
#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "agent/download.h"
#include "agent/file_ops.h"
#include "agent/install.h"
#include "agent/install_from.h"
#include "agent/manifest.h"
#include "agent/sha256.h"
#include "agent/unicode_text.h"
#include "base/archive.h"
#include "base/context.h"
#include "base/fd_io.h"
#include "base/unique_fd.h"

namespace mirtel {
namespace {

namespace fs = std::filesystem;

std::string_view as_text(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Empty when the file is missing, unreadable or not UTF-8.
std::string installed_version(const fs::path& version_file) {
  std::ifstream in(version_file, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !is_valid_utf8(text)) return {};
  return text;
}

Outcome<ManifestEntry> bridge_entry(const Bytes& body) {
  auto doc = parse_manifest(body);
  if (!doc) return doc.failure();
  auto file = text_at(*doc, {"platforms", platform_key, "file"});
  if (!file) return fail("нет файла в манифесте");
  auto sha256 = text_at(*doc, {"platforms", platform_key, "sha256"});
  if (!sha256) return fail(no_sha256_error());
  return ManifestEntry{std::move(*file), std::move(*sha256)};
}

// The SHA-256 of the program that packed unpacks to, read piece by piece and never held whole.
Outcome<std::string> unpacked_sha256(const Bytes& packed) {
  GzipReader gzip(packed);
  Sha256 hash;
  std::uint64_t size = 0;
  for (;;) {
    auto piece = gzip.next();
    if (!piece) return piece.failure();
    if (piece->empty()) return hash.hex();
    size += piece->size();
    if (size > max_bridge_program_size) return fail(program_too_large_error());
    hash.add(*piece);
  }
}

// Unpacks packed, checked already, into "mirtel.part" piece by piece and puts it in place.
Outcome<void> install_program(const fs::path& bin, const Bytes& packed) {
  const fs::path part = bin / "mirtel.part";
  UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755));
  if (!fd) return fail(system_error_text(errno));
  GzipReader gzip(packed);
  for (;;) {
    auto piece = gzip.next();
    if (!piece) return piece.failure();
    if (piece->empty()) break;
    const std::string_view text(reinterpret_cast<const char*>(piece->data()), piece->size());
    if (auto written = write_all(fd.get(), text); !written) return written;
  }
  if (fd.close() != 0) return fail(system_error_text(errno));
  ::chmod(part.c_str(), 0755);  // best effort: a failure here is not the installation's
  if (std::rename(part.c_str(), (bin / "mirtel").c_str()) != 0) {
    return fail(system_error_text(errno));
  }
  return {};
}

}  // namespace

std::string no_sha256_error() { return "нет sha256"; }

std::string program_too_large_error() {
  return "mirtel: программа больше " + std::to_string(max_bridge_program_size) +
         " байт после распаковки — скачивание отменено";
}

asio::awaitable<Outcome<fs::path>> ensure_bridge_from(App& app, std::string base) {
  if (const char* replacement = std::getenv("MIRTEL_BRIDGE_BIN"); replacement && is_valid_utf8(replacement)) {
    co_return fs::path(replacement);
  }
  auto bin = bin_dir(app);
  if (!bin) co_return bin.failure();
  const fs::path program = *bin / "mirtel";
  const fs::path version_file = *bin / "mirtel.version";
  const std::string installed = installed_version(version_file);

  auto latest_body = co_await http_get(app, base + "/cli/latest");
  if (!latest_body) {
    if (exists_following_links(program)) co_return program;
    co_return latest_body.failure();
  }
  const std::string latest = trimmed_text(as_text(*latest_body));
  if (exists_following_links(program) && trimmed_text(installed) == latest) co_return program;

  const std::string release = base + "/cli/" + latest + "/";
  auto manifest_body = co_await http_get(app, release + "manifest.json");
  if (!manifest_body) co_return manifest_body.failure();
  auto entry = bridge_entry(*manifest_body);
  if (!entry) co_return entry.failure();
  auto packed = co_await http_get(app, release + entry->file);
  if (!packed) co_return packed.failure();
  // Unpacked twice, once to check and once to write, so that no more than a piece of the program
  // is in memory and nothing is written before the check.
  auto sha256 = unpacked_sha256(*packed);
  if (!sha256) co_return sha256.failure();
  if (*sha256 != entry->sha256) {
    co_return fail("mirtel: контрольная сумма не совпала — скачивание отменено");
  }
  if (auto installed_now = install_program(*bin, *packed); !installed_now) {
    co_return installed_now.failure();
  }
  // Best effort: without it the next start installs the same version again.
  (void)write_file(version_file, latest, 0666);
  co_return program;
}

asio::awaitable<Outcome<fs::path>> ensure_bridge(App& app) {
  co_return co_await ensure_bridge_from(app, download_base(app));
}

}  // namespace mirtel
