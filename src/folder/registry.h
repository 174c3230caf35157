// The folder registry: folder ids handed to the site, the paths behind them, and their
// persistent copy "folders.json" in the application data directory.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/outcome.h"
#include "base/utf8.h"  // lossy_utf8, which path_text uses
#include "folder/cold_registry.h"

namespace mirtel {

class App;

struct FolderEntry {
  std::string path;         // canonical path as text, invalid UTF-8 replaced by U+FFFD
  std::uint64_t last_used;  // ms since the Unix epoch
};

using RegistryMap = std::unordered_map<std::string, FolderEntry>;

// A registry's entries. The registry's iteration order is that of the cold entries, then the map's.
struct RegistryContents {
  RegistryContents(RegistryMap map = {}, ColdRegistry cold = {})
      : map(std::move(map)), cold(std::move(cold)) {}
  std::size_t size() const { return map.size() + cold.size(); }
  bool empty() const { return map.empty() && cold.empty(); }

  RegistryMap map;
  ColdRegistry cold;
};

struct Folders {
  Folders(std::string key, RegistryContents contents)
      : key(std::move(key)), registry(std::move(contents.map)), cold(std::move(contents.cold)) {}

  const std::string key;  // the per-launch key; never changes
  std::mutex registry_mutex;
  RegistryMap registry;  // guarded by registry_mutex
  ColdRegistry cold;     // guarded by registry_mutex; empty after the first registration
  std::atomic<bool> picking{false};
};

inline constexpr std::size_t max_folders = 64;

// 16 bytes from getrandom(2) as 32 lowercase hex digits. Aborts with a message beginning
// "random" when the random source fails.
std::string new_folder_id();

// Whole seconds x 1000 + nanoseconds / 1,000,000; 0 before the Unix epoch.
std::uint64_t epoch_ms(const timespec& ts);
std::uint64_t now_ms();

std::optional<std::filesystem::path> registry_path(const App& app);

// The strict reader of "folders.json"; nullopt for anything but the exact accepted shape.
std::optional<RegistryMap> parse_registry(std::string_view text);
// The exact compact byte form written to "folders.json".
std::string serialize_registry(const ColdRegistry& cold, const RegistryMap& map);
std::string serialize_registry(const RegistryMap& map);

// Removes the entries above limit, the smallest last_used first and, among equal times, the
// first met in the registry's iteration order; answers them. The cold entries that stay move
// into the map, so cold ends empty.
RegistryContents trim_registry(ColdRegistry& cold, RegistryMap& map, std::size_t limit);

// The file's entries: in the map, or cold when there are more than max_folders. Empty when the
// file cannot be read, does not fit in memory or is not of the accepted shape.
RegistryContents load_registry(const App& app);
void save_registry(Folders& folders, const App& app);

std::string register_folder(Folders& folders, const App& app, const std::string& path);
std::string register_path(Folders& folders, const App& app, const std::filesystem::path& path);
Outcome<std::string> lookup_folder(Folders& folders, const std::string& id);
// Absolute, every symbolic link resolved; the system error text when that fails.
Outcome<std::filesystem::path> canonical_path(const std::filesystem::path& path);
Outcome<std::filesystem::path> canonical_dir(const std::filesystem::path& path);
Outcome<std::filesystem::path> resolve_folder(Folders& folders, const std::string& id);

// Removes id; answers whether an entry was removed (the caller saves then).
bool forget_folder(Folders& folders, const std::string& id);

// A path's text, with byte sequences that are not UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace mirtel
