// Writing one file of a project folder: decoding the request, and the atomic replacement.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/command.h"
#include "base/outcome.h"

namespace mirtel {

// The header's value when present and every byte is a tab or printable ASCII.
std::optional<std::string> usable_header(const Headers& headers, const std::string& name);

// Decodes "%XX" pairs (two hex digits, either case); a '%' with fewer than two bytes after it
// stays as it is. Fails with "bad path" on any other pair or when the result is not UTF-8.
Outcome<std::string> percent_decode_path(std::string_view text);

// The temporary name that a write of name goes through: "." + name + ".mirtel-tmp".
std::string temporary_name(std::string_view name);

// The key under which writes of name in the directory dir take turns.
std::string write_turn_key(const struct stat& dir, std::string_view name);

// Writes body to rel_path under root (canonical), creating missing directories: into a
// temporary file next to the target, flushed to disk, then renamed over the target, all within
// the directory that was checked. Writes of one name, or of its temporary names, in one
// directory take turns inside this process.
Outcome<void> write_file_blocking(const std::filesystem::path& root, std::string_view rel_path,
                                  const Bytes& body);

}  // namespace mirtel
