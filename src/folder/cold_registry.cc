/*
 * Indexes a decoded registry's records by id in an open-addressed table whose slots hold a record
 * number and a hash tag, and marks erased records in a bit vector instead of removing them. The
 * constructor fills the table once; find probes it, and touch and erase act on records through it,
 * while id_of_path scans the records in order. live_ counts the records neither superseded nor
 * erased.
 */
#include "folder/cold_registry.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <utility>

namespace mirtel {
namespace {

std::uint64_t id_hash(std::string_view id) { return std::hash<std::string_view>{}(id); }
// Slot::tag is 24 bits wide, so it keeps the bits from 40 up, above the low bits that choose the
// start slot.
std::uint64_t tag_of(std::uint64_t hash) { return hash >> 40; }

}  // namespace

ColdRegistry::ColdRegistry(DecodedRegistry decoded)
    : decoded_(std::move(decoded)), removed_(decoded_.records.size()) {
  const auto& records = decoded_.records;
  // At most half full, so that probe sequences stay short.
  index_.resize(std::bit_ceil(records.size() * 2 + 2));
  // The slot of each record is fetched some records ahead, so that the misses overlap.
  constexpr std::size_t ahead = 16;
  std::uint64_t hashes[ahead];
  for (std::size_t i = 0; i < std::min(ahead, records.size()); ++i) {
    hashes[i] = id_hash(decoded_.id(records[i]));
    __builtin_prefetch(&index_[hashes[i] & (index_.size() - 1)]);
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string_view id = decoded_.id(records[i]);
    // hashes is a ring of the next 16 hashes: entry i % ahead holds record i's and is refilled
    // with record i + 16's.
    const std::uint64_t hash = hashes[i % ahead];
    if (i + ahead < records.size()) {
      hashes[i % ahead] = id_hash(decoded_.id(records[i + ahead]));
      __builtin_prefetch(&index_[hashes[i % ahead] & (index_.size() - 1)]);
    }
    Slot& slot = slot_of(id, hash);
    // A filled slot means an earlier record with this id: it is marked removed and its slot taken
    // over, so live_ counts distinct ids.
    if (slot.record != 0) {
      removed_[slot.record - 1] = true;  // a member name that occurs twice keeps the later value
    } else {
      ++live_;
    }
    slot = {i + 1, tag_of(hash)};
  }
}

ColdRegistry::ColdRegistry(ColdRegistry&& other) noexcept
    : decoded_(std::move(other.decoded_)),
      removed_(std::move(other.removed_)),
      index_(std::move(other.index_)),
      live_(std::exchange(other.live_, 0)) {}

ColdRegistry& ColdRegistry::operator=(ColdRegistry&& other) noexcept {
  // The old contents end up in taken and are freed with it; a self-move leaves the object
  // unchanged.
  ColdRegistry taken(std::move(other));
  std::swap(decoded_, taken.decoded_);
  std::swap(removed_, taken.removed_);
  std::swap(index_, taken.index_);
  std::swap(live_, taken.live_);
  return *this;
}

ColdRegistry::Slot& ColdRegistry::slot_of(std::string_view id, std::uint64_t hash) {
  const std::size_t mask = index_.size() - 1;
  // Probing wraps through the mask and always meets an empty slot; the tag skips the string
  // compare for most other ids.
  for (std::size_t k = hash & mask;; k = (k + 1) & mask) {
    Slot& slot = index_[k];
    if (slot.record == 0) return slot;
    if (slot.tag == tag_of(hash) && decoded_.id(decoded_.records[slot.record - 1]) == id) return slot;
  }
}

std::optional<std::size_t> ColdRegistry::find(std::string_view id) {
  // Also covers a default-made registry, whose index has no slots to mask into.
  if (live_ == 0) return std::nullopt;
  const Slot& slot = slot_of(id, id_hash(id));
  // Erased records keep their slots, so probes still pass them; only removed_ hides them.
  if (slot.record == 0 || removed_[slot.record - 1]) return std::nullopt;
  return slot.record - 1;
}

std::optional<std::string_view> ColdRegistry::touch(std::string_view id, std::uint64_t now) {
  const auto i = find(id);
  if (!i) return std::nullopt;
  RegistryRecord& record = decoded_.records[*i];
  record.last_used = now;
  return decoded_.path(record);
}

bool ColdRegistry::erase(std::string_view id) {
  const auto i = find(id);
  if (!i) return false;
  removed_[*i] = true;
  --live_;
  return true;
}

std::optional<std::string_view> ColdRegistry::id_of_path(std::string_view path) const {
  const auto& records = decoded_.records;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // path_size is compared first, so paths of another length skip the full comparison.
    if (records[i].path_size == path.size() && !removed_[i] && decoded_.path(records[i]) == path) {
      return decoded_.id(records[i]);
    }
  }
  return std::nullopt;
}

}  // namespace mirtel
