#include "folder/registry.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ctime>
#include <limits>
#include <utility>
#include <vector>

#include "lib/app.h"
#include "lib/hex.h"
#include "lib/unique_fd.h"
#include "lib/utf8.h"

namespace mirtel {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// Saves run one at a time, so the file always ends with the latest snapshot.
std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

void write_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += hex_digits[u >> 4];
          out += hex_digits[u & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// A strict reader for exactly the shape of "folders.json": {"id":["path",123],...}. Text
// outside strings is ASCII by that shape, so checking the strings is checking the UTF-8.
class RegistryReader {
 public:
  explicit RegistryReader(std::string_view text) : s_(text) {}

  std::optional<RegistryMap> read() {
    RegistryMap map;
    // Every member holds one "[" and takes at least 9 bytes; no rehash while a huge file loads.
    map.reserve(std::min<std::size_t>(std::count(s_.begin(), s_.end(), '['), s_.size() / 9));
    skip_ws();
    if (!eat('{')) return std::nullopt;
    skip_ws();
    if (!eat('}')) {
      for (;;) {
        std::string id;
        FolderEntry entry;
        if (!member(id, entry)) return std::nullopt;
        map.insert_or_assign(std::move(id), std::move(entry));
        skip_ws();
        if (eat('}')) break;
        if (!eat(',')) return std::nullopt;
        skip_ws();
      }
    }
    skip_ws();
    if (pos_ != s_.size()) return std::nullopt;
    return map;
  }

 private:
  bool member(std::string& id, FolderEntry& entry) {
    if (!string(id)) return false;
    skip_ws();
    if (!eat(':')) return false;
    skip_ws();
    if (!eat('[')) return false;
    skip_ws();
    if (!string(entry.path)) return false;
    skip_ws();
    if (!eat(',')) return false;
    skip_ws();
    if (!number(entry.last_used)) return false;
    skip_ws();
    return eat(']');
  }

  bool number(std::uint64_t& out) {
    const std::size_t start = pos_;
    std::uint64_t v = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      const unsigned d = s_[pos_] - '0';
      if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
      v = v * 10 + d;
      ++pos_;
    }
    const std::size_t len = pos_ - start;
    if (len == 0) return false;
    if (len > 1 && s_[start] == '0') return false;
    // A fraction or exponent would follow here; the caller only accepts ']' or whitespace.
    out = v;
    return true;
  }

  bool string(std::string& out) {
    if (!eat('"')) return false;
    out.clear();
    for (;;) {
      // Runs of plain characters are copied whole: the file may hold a million entries.
      const std::size_t run = pos_;
      bool ascii = true;
      while (pos_ < s_.size() && s_[pos_] != '"' && s_[pos_] != '\\' &&
             static_cast<unsigned char>(s_[pos_]) >= 0x20) {
        ascii = ascii && static_cast<unsigned char>(s_[pos_]) < 0x80;
        ++pos_;
      }
      const std::string_view plain = s_.substr(run, pos_ - run);
      if (!ascii && !is_valid_utf8(plain)) return false;
      out.append(plain);
      if (pos_ >= s_.size()) return false;
      const char c = s_[pos_++];
      if (c == '"') return true;
      if (c != '\\') return false;  // a raw control character
      if (pos_ >= s_.size()) return false;
      switch (s_[pos_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp;
          if (!unicode_escape(cp)) return false;
          append_utf8(out, cp);
          break;
        }
        default: return false;
      }
    }
  }

  // After "\u": four hex digits, and for a high surrogate the "\uXXXX" of its low half.
  bool unicode_escape(std::uint32_t& cp) {
    std::uint32_t first;
    if (!hex4(first)) return false;
    if (first >= 0xDC00 && first <= 0xDFFF) return false;
    if (first < 0xD800 || first > 0xDBFF) {
      cp = first;
      return true;
    }
    std::uint32_t second;
    if (!eat('\\') || !eat('u') || !hex4(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF) return false;
    cp = 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
    return true;
  }

  bool hex4(std::uint32_t& v) {
    if (s_.size() - pos_ < 4) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[pos_++];
      const int d = hex_value(c);
      if (d < 0) return false;
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
  }

  void skip_ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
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

std::optional<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  // Read in one piece when the size is known; the file may still grow or shrink meanwhile.
  std::string content(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == content.size()) content.resize(content.size() * 2);
    const ssize_t n = ::read(fd.get(), content.data() + got, content.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  content.resize(got);
  return content;
}

}  // namespace

std::string new_folder_id() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "random source failed: %s\n", std::strerror(errno));
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  std::string id;
  id.reserve(32);
  for (const unsigned char b : bytes) {
    id += hex_digits[b >> 4];
    id += hex_digits[b & 0xF];
  }
  return id;
}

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

std::string serialize_registry(const RegistryMap& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [id, entry] : map) {
    if (!first) out += ',';
    first = false;
    write_json_string(out, id);
    out += ":[";
    write_json_string(out, entry.path);
    out += ',';
    out += std::to_string(entry.last_used);
    out += ']';
  }
  out += '}';
  return out;
}

std::optional<RegistryMap> parse_registry(std::string_view text) { return RegistryReader(text).read(); }

RegistryMap load_registry(const App& app) {
  const auto path = registry_path(app);
  if (!path) return {};
  const auto text = read_file(*path);
  if (!text) return {};
  auto map = parse_registry(*text);
  if (!map) return {};
  return std::move(*map);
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
    data = serialize_registry(folders.registry);
  }
  replace_file(path->parent_path() / "folders.tmp", *path, data);
}

std::string register_folder(Folders& folders, const App& app, const std::string& path) {
  std::optional<std::string> id;
  RegistryMap dropped;
  {
    std::lock_guard lock(folders.registry_mutex);
    RegistryMap& map = folders.registry;
    for (const auto& [existing_id, entry] : map) {
      if (entry.path == path) {
        id = existing_id;  // ids from the file may take any form, the empty text included
        break;
      }
    }
    if (!id) id = new_folder_id();
    map.insert_or_assign(*id, FolderEntry{path, now_ms()});
    dropped = trim_registry(map, max_folders);
  }
  dropped = {};  // freed outside the lock
  save_registry(folders, app);
  return *id;
}

RegistryMap trim_registry(RegistryMap& map, std::size_t limit) {
  if (map.size() <= limit) return {};
  // Evicting one entry at a time, the smallest time and then the first met, removes the same
  // entries as one selection ordered by (time, place in the iteration order): erasing keeps the
  // order of the rest. One pass, so that a huge file does not hold the registry for seconds.
  struct Candidate {
    std::uint64_t last_used;
    std::size_t place;
    RegistryMap::iterator entry;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(map.size());
  std::size_t place = 0;
  for (auto it = map.begin(); it != map.end(); ++it) {
    candidates.push_back({it->second.last_used, place++, it});
  }
  const auto surplus = static_cast<std::ptrdiff_t>(map.size() - limit);
  std::nth_element(candidates.begin(), candidates.begin() + surplus, candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     return a.last_used != b.last_used ? a.last_used < b.last_used : a.place < b.place;
                   });
  // The few that stay move to a fresh map; the many that go leave with the old one.
  RegistryMap kept;
  kept.reserve(limit);
  for (auto it = candidates.begin() + surplus; it != candidates.end(); ++it) {
    kept.insert(map.extract(it->entry));
  }
  map.swap(kept);
  return kept;
}

std::string register_path(Folders& folders, const App& app, const std::filesystem::path& path) {
  return register_folder(folders, app, path_text(path));
}

Outcome<std::string> lookup_folder(Folders& folders, const std::string& id) {
  std::lock_guard lock(folders.registry_mutex);
  const auto it = folders.registry.find(id);
  if (it == folders.registry.end()) return fail("unknown folder");
  it->second.last_used = now_ms();
  return it->second.path;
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
  return folders.registry.erase(id) > 0;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace mirtel
