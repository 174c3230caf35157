// The bridge program "mirtel" in the bin directory, kept at the version the service announces.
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

Outcome<void> install_program(const fs::path& bin, const Bytes& program) {
  const fs::path part = bin / "mirtel.part";
  if (auto written = write_file(part, as_text(program), 0755); !written) return written;
  ::chmod(part.c_str(), 0755);  // best effort: a failure here is not the installation's
  if (std::rename(part.c_str(), (bin / "mirtel").c_str()) != 0) {
    return fail(system_error_text(errno));
  }
  return {};
}

}  // namespace

std::string no_sha256_error() { return "нет sha256"; }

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
  auto unpacked = gunzip(*packed);
  if (!unpacked) co_return unpacked.failure();
  if (sha256_hex(*unpacked) != entry->sha256) {
    co_return fail("mirtel: контрольная сумма не совпала — скачивание отменено");
  }
  if (auto installed_now = install_program(*bin, *unpacked); !installed_now) {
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
