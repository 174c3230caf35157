// Archives for tests, made in memory with libarchive's writer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mirtel::testing {

struct TarEntry {
  enum class Kind { file, directory, symlink, hardlink, fifo };
  std::string path;  // written as given, ".." and leading "/" included
  Kind kind = Kind::file;
  std::string content;
  int mode = 0644;   // permission bits, set-user-id and friends included
  std::string link;  // target of a symbolic or hard link
};

// A gzip-compressed ustar archive holding entries in order.
std::string tar_gz(const std::vector<TarEntry>& entries);

// One gzip stream of data.
std::string gzip(std::string_view data);

std::string sha256_of(std::string_view data);

// A shell script standing in for a self-extracting archive: given "-o<dir>" and "-y", it
// writes "<dir>/bin/tool" and records its arguments in "<dir>/args" (and, when marker is not
// empty, writes marker into "<dir>/.ok"), then exits with exit_code.
std::string self_extracting_script(int exit_code, std::string_view marker = {});

}  // namespace mirtel::testing
