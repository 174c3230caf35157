#include "downloads.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <nlohmann/json.hpp>

#include "agent/sha256.h"
#include "base/context.h"

namespace mirtel::devsite {
namespace {

namespace fs = std::filesystem;

constexpr const char* program_file = "mirtel-linux-x64.gz";

struct PackedFile {
  std::string path;
  std::string content;
  int mode;
};

struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Files in the given archive format, compressed with gzip.
std::string gzipped(int (*set_format)(archive*), const std::vector<PackedFile>& files) {
  std::unique_ptr<archive, WriterFree> writer(archive_write_new());
  archive* a = writer.get();
  set_format(a);
  archive_write_add_filter_gzip(a);
  // A one-byte last block means no padding after the gzip stream, so hashes and served bytes cover
  // the stream alone.
  archive_write_set_bytes_in_last_block(a, 1);
  std::string out;
  const auto append = [](archive*, void* client, const void* data, std::size_t size) -> la_ssize_t {
    static_cast<std::string*>(client)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
  };
  // The callback appends every byte to out, which is complete only after archive_write_close.
  archive_write_open(a, &out, nullptr, append, nullptr);
  for (const PackedFile& file : files) {
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), file.path.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), file.mode);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(file.content.size()));
    archive_write_header(a, entry.get());
    archive_write_data(a, file.content.data(), file.content.size());
  }
  archive_write_close(a);
  return out;
}

std::string sha256_of(const std::string& data) {
  return sha256_hex({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file gives nullopt, which the routes turn into a 404.
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Release {
  std::string version;
  std::string program;
};

// The test bridge as a release; its version follows its content.
std::optional<Release> current_release(const fs::path& program_path) {
  auto program = read_file(program_path);
  if (!program) return std::nullopt;
  // The version is "dev-" plus the first 12 hex digits of the file's hash, 16 characters in all;
  // any change to the file changes it.
  return Release{"dev-" + sha256_of(*program).substr(0, 12), std::move(*program)};
}

struct Package {
  std::string tool;
  std::string archive;
  // The archive's name under /dl/tools/, also listed as its file in the tools manifest.
  std::string file() const { return tool + "-" + std::string(platform_key) + ".tar.gz"; }
};

std::vector<Package> tool_packages() {
  // The script execs the first executable ffmpeg at the two listed paths, else prints a version
  // line; it is packed with mode 0755.
  const std::string ffmpeg =
      "#!/bin/sh\n"
      "# Development stand-in for ffmpeg: hands over to a real one when the system has it.\n"
      "for p in /usr/bin/ffmpeg /usr/local/bin/ffmpeg; do\n"
      "  [ -x \"$p\" ] && exec \"$p\" \"$@\"\n"
      "done\n"
      "echo 'ffmpeg version devsite-stand-in'\n";
  return {
      {"ffmpeg", gzipped(archive_write_set_format_ustar, {{"ffmpeg", ffmpeg, 0755}})},
      {"fonts", gzipped(archive_write_set_format_ustar,
                        {{"README.txt", "Development stand-in for the fonts package.\n", 0644}})},
  };
}

// Route patterns are regular expressions; file names are matched literally.
std::string regex_quoted(const std::string& text) {
  // Escapes only '.': "a.tar.gz" becomes "a\.tar\.gz", so each dot matches only a dot.
  std::string out;
  for (char c : text) {
    if (c == '.') out += '\\';
    out += c;
  }
  return out;
}

void not_found(httplib::Response& response, const std::string& why) {
  response.status = 404;
  response.set_content(why + "\n", "text/plain");
}

}  // namespace

void add_download_routes(httplib::Server& server, const fs::path& build_dir) {
  const fs::path program_path = build_dir / "mirtel-test-bridge";
  const std::string missing =
      "no test bridge at " + program_path.string() + " (build the target mirtel-test-bridge)";

  // Answers the current version plus a newline, or 404 with the build hint when the bridge file is
  // missing.
  server.Get("/cli/latest", [=](const httplib::Request&, httplib::Response& response) {
    auto release = current_release(program_path);
    if (!release) return not_found(response, missing);
    response.set_content(release->version + "\n", "text/plain");
  });
  server.Get(R"(/cli/([^/]+)/manifest\.json)",
             [=](const httplib::Request& request, httplib::Response& response) {
               auto release = current_release(program_path);
               if (!release) return not_found(response, missing);
               // matches[1] is the version segment of the path; a client holding a version from
               // before a rebuild gets 404 "old version".
               if (request.matches[1] != release->version) return not_found(response, "old version");
               nlohmann::json manifest;
               // Lists one platform, keyed by platform_key, with the file name and the hash of the
               // uncompressed program.
               manifest["platforms"][std::string(platform_key)] = {{"file", program_file},
                                                                   {"sha256", sha256_of(release->program)}};
               response.set_content(manifest.dump(), "application/json");
             });
  server.Get(R"(/cli/([^/]+)/mirtel-linux-x64\.gz)", [=](const httplib::Request& request,
                                                         httplib::Response& response) {
    auto release = current_release(program_path);
    if (!release) return not_found(response, missing);
    if (request.matches[1] != release->version) return not_found(response, "old version");
    // The raw format holds just the program bytes, so the response is a single gzip stream,
    // compressed anew on each request.
    response.set_content(gzipped(archive_write_set_format_raw, {{"mirtel", release->program, 0755}}),
                         "application/gzip");
  });

  // Built once, so the manifest's hashes stay equal to the archives served for the server's
  // lifetime.
  const std::vector<Package> packages = tool_packages();
  nlohmann::json manifest = nlohmann::json::object();
  for (const Package& package : packages) {
    // Keys are the tool name, a dash and platform_key, matching the prefix of package.file().
    manifest[package.tool + "-" + std::string(platform_key)] = {{"file", package.file()},
                                                                {"sha256", sha256_of(package.archive)}};
  }
  server.Get(R"(/dl/tools/manifest\.json)",
             [text = manifest.dump()](const httplib::Request&, httplib::Response& response) {
               response.set_content(text, "application/json");
             });
  for (const Package& package : packages) {
    server.Get("/dl/tools/" + regex_quoted(package.file()),
               [archive = package.archive](const httplib::Request&, httplib::Response& response) {
                 response.set_content(archive, "application/gzip");
               });
  }
}

}  // namespace mirtel::devsite
