// Test helpers for the updater: keys and signatures made by the real minisign program, and
// tar.gz archives built in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "fake_app.h"

namespace mirtel::update::testing {

using mirtel::Bytes;

std::string base64(const std::string& text);

// A minisign key pair made with `minisign -G` in a temporary directory.
class MinisignKeys {
 public:
  MinisignKeys();
  // Base64 of the public-key file, as the updater is configured with it.
  std::string public_key_base64() const;
  // The public-key file's text.
  std::string public_key_file() const;
  // The signature file's text for data; legacy selects the non-prehashed "Ed" algorithm.
  std::string sign(const Bytes& data, const std::string& trusted_comment = "timestamp:1 file:mirtel.tar.gz",
                   bool legacy = false) const;

 private:
  mirtel::testing::TempDir dir_;
};

struct TarEntry {
  enum class Kind { file, directory, symlink, hardlink };
  std::string name;
  Kind kind = Kind::file;
  std::string content;  // of a file
  unsigned mode = 0755;
  std::string link_target;
};

TarEntry file_entry(std::string name, std::string content, unsigned mode = 0755);
TarEntry directory_entry(std::string name);
TarEntry link_entry(std::string name, TarEntry::Kind kind, std::string target);

Bytes make_tar_gz(const std::vector<TarEntry>& entries);

// A gzip-compressed tar that holds the header of a regular file of size bytes and nothing
// after it: an archive that claims more than it carries.
Bytes make_tar_gz_header_only(const std::string& name, std::uint64_t size);

// What a killed installation leaves in dir: its staging folder, with content as the part of the
// executable it wrote. Made by a child process that ends without tidying up; answers the
// folder, or an empty path when it could not be made.
std::filesystem::path abandon_staging(const std::filesystem::path& dir, const std::string& content);

}  // namespace mirtel::update::testing
