// A huge "folders.json" loaded and trimmed: the file holds 1,000,000 entries (or the count given
// as the first argument), and the first registration after the load trims the registry to 64.
// The reference, measured in the same run, holds every entry of the file as a map node, as small
// files are held: read, parse, trim and free. The load and the first registration together hold
// the window before it can go on (goal: under half a second).
//   build/registry_trim_bench [entries]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "base/fd_io.h"
#include "base/unique_fd.h"
#include "fake_app.h"
#include "folder/registry.h"
#include "read_file.h"

namespace {

using Clock = std::chrono::steady_clock;
using mirtel::testing::FakeApp;
using mirtel::testing::TempDir;

constexpr int rounds = 3;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Ids and paths of the usual lengths; times from a few days, many of them equal.
std::string registry_text(std::size_t entries) {
  std::mt19937_64 random(7);
  const std::uint64_t base = 1'700'000'000'000;
  std::string text = "{";
  char id[33];
  for (std::size_t i = 0; i < entries; ++i) {
    std::snprintf(id, sizeof id, "%016llx%016llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    if (i) text += ',';
    text += '"';
    text += id;
    text += "\":[\"/home/user/projects/project-" + std::to_string(i) + "\",";
    text += std::to_string(base + random() % 300'000'000) + "]";
  }
  text += '}';
  return text;
}

// Writes the file and forces it to disk, as an old file would be: dropping the dirty pages of
// a file just written would be counted against the save that replaces it.
void write_durably(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  mirtel::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0 || !mirtel::sync_to_disk(fd.get())) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  TempDir home;
  FakeApp app(home.path());
  const auto file = *mirtel::registry_path(app);
  std::filesystem::create_directories(file.parent_path());
  const std::string text = registry_text(entries);
  write_durably(file, text);
  const std::string key = "00112233445566778899aabbccddeeff";

  std::vector<double> reference_ms, load_ms, register_ms, trim_ms, free_ms;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    {
      auto map = mirtel::parse_registry(mirtel::testing::read_file(file));
      if (!map || map->size() != entries) std::abort();
      mirtel::ColdRegistry none;
      mirtel::trim_registry(none, *map, mirtel::max_folders);
    }
    reference_ms.push_back(ms_since(start));

    // The whole first registration after the load: the search for the path, the trim, freeing
    // what it dropped and the save of the 64 that stay.
    start = Clock::now();
    mirtel::Folders folders(key, mirtel::load_registry(app));
    load_ms.push_back(ms_since(start));
    if (folders.cold.size() != entries) {
      std::fprintf(stderr, "loaded %zu entries, expected %zu\n", folders.cold.size(), entries);
      return 1;
    }
    start = Clock::now();
    mirtel::register_folder(folders, app, "/home/user/new project");
    register_ms.push_back(ms_since(start));
    if (folders.registry.size() != mirtel::max_folders) {
      std::fprintf(stderr, "trimmed to %zu entries\n", folders.registry.size());
      return 1;
    }
    write_durably(file, text);

    // The trim alone, and freeing the entries it dropped.
    mirtel::RegistryContents loaded = mirtel::load_registry(app);
    start = Clock::now();
    mirtel::RegistryContents dropped = mirtel::trim_registry(loaded.cold, loaded.map, mirtel::max_folders);
    trim_ms.push_back(ms_since(start));
    start = Clock::now();
    dropped = {};
    free_ms.push_back(ms_since(start));
  }

  const double reference = median(reference_ms), load = median(load_ms), reg = median(register_ms);
  const double trim = median(trim_ms), freed = median(free_ms);
  std::printf("folders.json: %zu entries, %.1f MB; median of %d rounds\n", entries, text.size() / 1e6,
              rounds);
  const auto line = [reference](const char* what, double ms) {
    std::printf("  %-46s %8.1f ms  (%.3fx the reference)\n", what, ms, ms / reference);
  };
  std::printf("  %-46s %8.1f ms\n", "every entry a map node (reference)", reference);
  line("load", load);
  line("trim to 64, the selection alone", trim);
  line("freeing the dropped entries", freed);
  line("first registration (search, trim, save)", reg);
  line("load and first registration (goal < 500 ms)", load + reg);
  return 0;
}
