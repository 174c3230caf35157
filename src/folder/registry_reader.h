// The strict reader of "folders.json". It decodes every string in place in the file's own
// buffer, so that a file of a million entries costs its text and one small record per entry
// rather than a map node and two strings each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "folder/huge_pages.h"

namespace mirtel {

// Where a member's decoded id and path lie in the text.
struct RegistryRecord {
  std::size_t id_start;
  std::size_t id_size;
  std::size_t path_start;
  std::size_t path_size;
  std::uint64_t last_used;
};

using RegistryText = std::vector<char, HugePageAllocator<char>>;

struct DecodedRegistry {
  std::string_view id(const RegistryRecord& r) const { return {text.data() + r.id_start, r.id_size}; }
  std::string_view path(const RegistryRecord& r) const { return {text.data() + r.path_start, r.path_size}; }

  RegistryText text;
  std::vector<RegistryRecord, HugePageAllocator<RegistryRecord>>
      records;  // in file order, a repeated id included
};

// Decodes text; nullopt for anything but the exact accepted shape.
std::optional<DecodedRegistry> decode_registry(RegistryText text);

// nullopt when the file cannot be read or is not of the accepted shape. Throws std::bad_alloc
// when it does not fit in memory.
std::optional<DecodedRegistry> read_registry_file(const std::filesystem::path& file);

}  // namespace mirtel
