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

#include "lib/outcome.h"
#include "lib/utf8.h"  // lossy_utf8, which path_text uses

namespace mirtel {

class App;

struct FolderEntry {
  std::string path;          // canonical path as text, invalid UTF-8 replaced by U+FFFD
  std::uint64_t last_used;   // ms since the Unix epoch
};

using RegistryMap = std::unordered_map<std::string, FolderEntry>;

struct Folders {
  Folders(std::string key, RegistryMap map) : key(std::move(key)), registry(std::move(map)) {}

  const std::string key;  // the per-launch key; never changes
  std::mutex registry_mutex;
  RegistryMap registry;   // guarded by registry_mutex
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
std::string serialize_registry(const RegistryMap& map);

// Removes the entries above limit, the smallest last_used first and, among equal times, the
// first met in the map's iteration order; answers them.
RegistryMap trim_registry(RegistryMap& map, std::size_t limit);

RegistryMap load_registry(const App& app);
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
