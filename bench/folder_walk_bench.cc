// folder_walk over a generated tree of 100,000 files, against GNU find listing the same tree
// with sizes and times, both on a warm cache. Prints the ratio (goal: at most 1.0).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "folder/walk.h"
#include "measure.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// 10 × 10 × 20 leaf directories of 50 files each, plus a few files on every level.
std::size_t make_tree(const fs::path& root) {
  // 10 × 10 × 20 leaf directories of 50 files each: 2,000 directories and 100,000 files of four
  // bytes, all counted here.
  std::size_t files = 0;
  auto touch = [&](const fs::path& p) {
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, "data", 4) != 4) std::abort();
    ::close(fd);
    ++files;
  };
  for (int a = 0; a < 10; ++a) {
    for (int b = 0; b < 10; ++b) {
      for (int c = 0; c < 20; ++c) {
        fs::path dir =
            root / ("pkg" + std::to_string(a)) / ("mod" + std::to_string(b)) / ("src" + std::to_string(c));
        fs::create_directories(dir);
        for (int f = 0; f < 50; ++f) touch(dir / ("file_" + std::to_string(f) + ".ts"));
      }
    }
  }
  return files;
}

double time_find(const fs::path& root) {
  // %P prints each path relative to root, %s its size and %T@ its modification time; the output
  // goes to /dev/null so only the listing is timed.
  std::string cmd = "find '" + root.string() + "' -printf '%P %s %T@\\n' > /dev/null";
  auto start = Clock::now();
  // A failing find aborts the run rather than timing a partial listing.
  if (std::system(cmd.c_str()) != 0) std::abort();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double time_walk(const fs::path& root, std::size_t& listed_bytes) {
  auto start = Clock::now();
  std::string json = mirtel::walk_folder_blocking(root, {"node_modules"}, {".ssh"});
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // Each round overwrites the size, so the printed size is that of the last walk.
  listed_bytes = json.size();
  return ms;
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "mirtel-walk-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path root = fs::canonical(tmpl);
  std::size_t files = make_tree(root);

  constexpr int rounds = 7;
  std::vector<double> find_ms, walk_ms;
  std::size_t json_bytes = 0;
  // An untimed find first, so every timed round reads a warm cache.
  time_find(root);  // warm the cache
  for (int i = 0; i < rounds; ++i) {
    find_ms.push_back(time_find(root));
    walk_ms.push_back(time_walk(root, json_bytes));
  }
  fs::remove_all(root);

  // The ratio is walk over find: find at 200 ms and walk at 180 ms give 0.90, within the goal.
  double f = median(find_ms), w = median(walk_ms);
  std::printf("tree: %zu files; walk result %zu bytes\n", files, json_bytes);
  std::printf("find -printf: %.1f ms   folder_walk: %.1f ms   ratio %.2f (goal <= 1.00)\n", f, w, w / f);
  return 0;
}
