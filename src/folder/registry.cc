#include "folder/registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/app.h"
#include "base/fd_io.h"
#include "base/secret.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "folder/json_text.h"

namespace mirtel {
namespace {

// Saves run one at a time, so the file always ends with the latest snapshot.
std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

// Writes data to tmp (created or truncated), then renames tmp over target. No fsync: the
// registry is cheap to lose and saved again at the next change.
bool replace_file(const std::filesystem::path& tmp, const std::filesystem::path& target,
                  std::string_view data) {
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return false;
  if (!write_all(fd.get(), data)) return false;
  if (fd.close() != 0) return false;
  return ::rename(tmp.c_str(), target.c_str()) == 0;
}

// The entries a trim keeps: the limit largest by (last_used, place in the iteration order), offered
// in that order. Evicting one entry at a time, the smallest time and then the first met, removes
// the same entries as this one selection, since erasing keeps the order of the rest.
class Survivors {
 public:
  explicit Survivors(std::size_t limit) : limit_(limit) { heap_.reserve(limit); }

  void offer(std::uint64_t last_used) {
    const Key key{last_used, offered_++};
    if (heap_.size() < limit_) {
      heap_.push_back(key);
      std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
    } else if (limit_ > 0 && key > heap_.front()) {
      std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
      heap_.back() = key;
      std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
    }
  }

  // The places of the kept entries, in ascending order.
  std::vector<std::size_t> places() const {
    std::vector<std::size_t> kept;
    kept.reserve(heap_.size());
    for (const Key& key : heap_) kept.push_back(key.second);
    std::sort(kept.begin(), kept.end());
    return kept;
  }

 private:
  using Key = std::pair<std::uint64_t, std::size_t>;  // last_used, place
  const std::size_t limit_;
  std::size_t offered_ = 0;
  std::vector<Key> heap_;  // the smallest kept key on top
};

RegistryMap to_map(const DecodedRegistry& decoded) {
  RegistryMap map;
  map.reserve(decoded.records.size());
  for (const RegistryRecord& r : decoded.records) {
    map.insert_or_assign(std::string(decoded.id(r)), FolderEntry{std::string(decoded.path(r)), r.last_used});
  }
  return map;
}

}  // namespace

std::string new_folder_id() { return random_hex(16); }

std::uint64_t epoch_ms(const timespec& ts) {
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

std::uint64_t now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return epoch_ms(ts);
}

std::optional<std::filesystem::path> registry_path(const App& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "folders.json";
}

std::string serialize_registry(const ColdRegistry& cold, const RegistryMap& map) {
  std::string out = "{";
  bool first = true;
  const auto entry = [&](std::string_view id, std::string_view path, std::uint64_t last_used) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, id);
    out += ":[";
    append_json_string(out, path);
    out += ',';
    out += std::to_string(last_used);
    out += ']';
  };
  cold.for_each(entry);
  for (const auto& [id, e] : map) entry(id, e.path, e.last_used);
  out += '}';
  return out;
}

std::string serialize_registry(const RegistryMap& map) { return serialize_registry(ColdRegistry(), map); }

std::optional<RegistryMap> parse_registry(std::string_view text) {
  const auto decoded = decode_registry(RegistryText(text.begin(), text.end()));
  if (!decoded) return std::nullopt;
  return to_map(*decoded);
}

RegistryContents load_registry(const App& app) {
  const auto path = registry_path(app);
  if (!path) return {};
  try {
    auto decoded = read_registry_file(*path);
    if (!decoded) return {};
    if (decoded->records.size() <= max_folders) return to_map(*decoded);
    return {{}, ColdRegistry(std::move(*decoded))};
  } catch (const std::bad_alloc&) {
    return {};  // a file larger than memory is as unreadable as a missing one
  } catch (const std::length_error&) {
    return {};
  }
}

void save_registry(Folders& folders, const App& app) {
  std::lock_guard save_lock(save_mutex());
  const auto path = registry_path(app);
  if (!path) return;
  std::error_code ignored;
  std::filesystem::create_directories(path->parent_path(), ignored);
  std::string data;
  {
    std::lock_guard lock(folders.registry_mutex);
    data = serialize_registry(folders.cold, folders.registry);
  }
  replace_file(path->parent_path() / "folders.tmp", *path, data);
}

std::string register_folder(Folders& folders, const App& app, const std::string& path) {
  std::optional<std::string> id;
  RegistryContents dropped;
  {
    std::lock_guard lock(folders.registry_mutex);
    RegistryMap& map = folders.registry;
    if (const auto cold_id = folders.cold.id_of_path(path)) id = std::string(*cold_id);
    for (auto it = map.begin(); !id && it != map.end(); ++it) {
      if (it->second.path == path)
        id = it->first;  // ids from the file may take any form, the empty text included
    }
    if (!id) id = new_folder_id();
    folders.cold.erase(*id);  // its new value goes to the map
    map.insert_or_assign(*id, FolderEntry{path, now_ms()});
    dropped = trim_registry(folders.cold, map, max_folders);
  }
  dropped = {};  // freed outside the lock
  save_registry(folders, app);
  return *id;
}

RegistryContents trim_registry(ColdRegistry& cold, RegistryMap& map, std::size_t limit) {
  if (cold.empty() && map.size() <= limit) return {};
  // One pass, so that a huge file does not hold the registry for seconds.
  Survivors survivors(limit);
  cold.for_each(
      [&](std::string_view, std::string_view, std::uint64_t last_used) { survivors.offer(last_used); });
  std::vector<RegistryMap::iterator> in_map;
  in_map.reserve(map.size());
  for (auto it = map.begin(); it != map.end(); ++it) {
    survivors.offer(it->second.last_used);
    in_map.push_back(it);
  }
  // The few that stay move to a fresh map; the many that go leave with the old map and cold,
  // to be freed by the caller.
  const std::vector<std::size_t> places = survivors.places();
  RegistryMap kept;
  kept.reserve(places.size());
  auto next = places.begin();
  std::size_t place = 0;
  cold.for_each([&](std::string_view id, std::string_view path, std::uint64_t last_used) {
    if (next != places.end() && *next == place) {
      kept.emplace(std::string(id), FolderEntry{std::string(path), last_used});
      ++next;
    }
    ++place;
  });
  for (const auto& [id, entry] : kept) cold.erase(id);
  for (; next != places.end(); ++next) kept.insert(map.extract(in_map[*next - place]));
  map.swap(kept);
  return {std::move(kept), std::move(cold)};
}

std::string register_path(Folders& folders, const App& app, const std::filesystem::path& path) {
  return register_folder(folders, app, path_text(path));
}

Outcome<std::string> lookup_folder(Folders& folders, const std::string& id) {
  std::lock_guard lock(folders.registry_mutex);
  const auto it = folders.registry.find(id);
  if (it != folders.registry.end()) {
    it->second.last_used = now_ms();
    return it->second.path;
  }
  if (const auto path = folders.cold.touch(id, now_ms())) return std::string(*path);
  return fail("unknown folder");
}

Outcome<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return fail(system_error_text(errno));
  return std::filesystem::path(resolved.get());
}

Outcome<std::filesystem::path> canonical_dir(const std::filesystem::path& path) {
  auto canonical = canonical_path(path);
  std::error_code ec;
  if (!canonical || !std::filesystem::is_directory(*canonical, ec)) return fail("missing");
  return canonical;
}

Outcome<std::filesystem::path> resolve_folder(Folders& folders, const std::string& id) {
  auto path = lookup_folder(folders, id);
  if (!path) return path.failure();
  return canonical_dir(std::filesystem::path(*path));
}

bool forget_folder(Folders& folders, const std::string& id) {
  std::lock_guard lock(folders.registry_mutex);
  return folders.registry.erase(id) > 0 || folders.cold.erase(id);
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace mirtel
