// Tool packages ("ffmpeg", "fonts"): downloaded once into a directory of their own under bin.
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "agent/download.h"
#include "agent/file_ops.h"
#include "agent/install.h"
#include "agent/install_from.h"
#include "agent/manifest.h"
#include "agent/sha256.h"
#include "base/archive.h"
#include "base/context.h"
#include "base/run_program.h"

namespace mirtel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view self_extracting_suffix = ".7z.exe";

std::string_view as_text(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::optional<ManifestEntry> tool_entry(const Bytes& body, const std::string& key) {
  auto doc = parse_manifest(body);
  if (!doc) return std::nullopt;
  auto file = text_at(*doc, {key, "file"});
  auto sha256 = text_at(*doc, {key, "sha256"});
  if (!file || !sha256) return std::nullopt;
  return ManifestEntry{std::move(*file), std::move(*sha256)};
}

bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Runs program with args, stdio, environment and working directory inherited, and waits for
// it. True when it started and exited with status 0.
bool run_to_success(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program({.path = program.string(), .argv = std::move(argv), .busy_retries = 50}).ok();
}

// Writes the archive program into bin, runs it to extract into dir and deletes it again.
bool run_self_extracting(const App& app, const std::string& file, const Bytes& archive, const fs::path& dir) {
  if (!plain_file_name(file)) return false;
  auto bin = bin_dir(app);
  if (!bin) return false;
  const fs::path program = *bin / file;
  if (!write_file(program, as_text(archive), 0700)) return false;
  // It has to be executable to run here; an older file of that name may have other bits.
  ::chmod(program.c_str(), 0700);
  const bool extracted = run_to_success(program, {"-o" + dir.string(), "-y"});
  std::error_code ignored;
  fs::remove(program, ignored);
  return extracted;
}

}  // namespace

asio::awaitable<std::optional<fs::path>> ensure_tool_from(App& app, std::string base, std::string tool) {
  auto bin = bin_dir(app);
  if (!bin) co_return std::nullopt;
  const fs::path dir = *bin / tool;
  const fs::path marker = dir / ".ok";
  if (exists_following_links(marker)) co_return dir;

  auto manifest = co_await http_get(app, base + "/dl/tools/manifest.json");
  if (!manifest) co_return std::nullopt;
  auto entry = tool_entry(*manifest, tool + "-" + std::string(platform_key));
  if (!entry) co_return std::nullopt;
  auto archive = co_await http_get(app, base + "/dl/tools/" + entry->file);
  if (!archive) co_return std::nullopt;
  if (sha256_hex(*archive) != entry->sha256) co_return std::nullopt;

  std::error_code ignored;
  fs::remove_all(dir, ignored);
  if (!make_dirs(dir)) co_return std::nullopt;
  // The marker is the installation's own: no entry of the package may make or replace it.
  if (entry->file.ends_with(self_extracting_suffix)) {
    const bool extracted = run_self_extracting(app, entry->file, *archive, dir);
    fs::remove_all(marker, ignored);
    if (!extracted) co_return std::nullopt;
  } else if (!unpack_tar_gz(*archive, dir, marker.filename(), max_tool_package_size)) {
    co_return std::nullopt;
  }
  if (!write_file(marker, entry->sha256, 0666)) {
    fs::remove_all(marker, ignored);  // a marker cut short would count as installed
    co_return std::nullopt;
  }
  co_return dir;
}

asio::awaitable<std::optional<fs::path>> ensure_tool(App& app, std::string tool) {
  co_return co_await ensure_tool_from(app, download_base(app), std::move(tool));
}

}  // namespace mirtel
