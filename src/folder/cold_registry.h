// The entries of a "folders.json" of more entries than the registry keeps, as loaded, until the
// next registration trims them: the decoded file, an index by id and a mark for each entry gone,
// instead of a hash map node and two strings per entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "folder/registry_reader.h"

namespace mirtel {

class ColdRegistry {
 public:
  ColdRegistry() = default;
  // Of records with equal ids the later one counts.
  explicit ColdRegistry(DecodedRegistry decoded);
  ColdRegistry(ColdRegistry&& other) noexcept;
  ColdRegistry& operator=(ColdRegistry&& other) noexcept;

  std::size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }

  // The path of id, after setting its time to now; nullopt when id is not here.
  std::optional<std::string_view> touch(std::string_view id, std::uint64_t now);
  bool erase(std::string_view id);
  // The id of the first entry in file order whose path is path.
  std::optional<std::string_view> id_of_path(std::string_view path) const;

  // Calls f(id, path, last_used) for every entry, in file order.
  template <class F>
  void for_each(F&& f) const {
    const auto& records = decoded_.records;
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (!removed_[i]) f(decoded_.id(records[i]), decoded_.path(records[i]), records[i].last_used);
    }
  }

 private:
  // Eight bytes, so that the index of a million entries stays small.
  struct Slot {
    std::uint64_t record : 40;  // its index + 1; 0 for an empty slot
    std::uint64_t tag : 24;     // the top bits of the id's hash, to pass other ids by unread
  };

  // The slot of id's record, or the empty slot that ends its probe sequence.
  Slot& slot_of(std::string_view id, std::uint64_t hash);
  std::optional<std::size_t> find(std::string_view id);

  DecodedRegistry decoded_;
  std::vector<bool> removed_;
  std::vector<Slot, HugePageAllocator<Slot>> index_;  // open addressing, a power of two in size
  std::size_t live_ = 0;
};

}  // namespace mirtel
