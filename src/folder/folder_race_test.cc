// Another program that may write inside a project folder keeps exchanging path components
// (directories at each depth, and the files themselves) with symbolic links to a folder outside
// while reads, writes, removes and listings run. Nothing outside may be read, written or removed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include <fcntl.h>

#include "fake_app.h"
#include "folder/read_files.h"
#include "folder/remove_file.h"
#include "folder/walk.h"
#include "folder/write_file.h"
#include "read_file.h"

namespace mirtel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::string_view inside = "inside";
constexpr std::string_view outside = "OUTSIDE";
constexpr const char* marker = "outside-marker";

// What a tree holds: relative path to "dir", "link" or the file's content.
std::map<std::string, std::string> snapshot(const fs::path& top) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), top).string();
    if (it->is_symlink()) {
      out[rel] = "link";
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      out[rel] = testing::read_file(it->path());
    }
  }
  return out;
}

class EscapeRaceTest : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path base_ = fs::canonical(dir_.path());
  fs::path root_ = base_ / "project";
  fs::path outside_ = base_ / "outside";
  fs::path stash_ = base_ / "stash";

  // Each swapped component: its path in the project, the link it is exchanged with, and the
  // outside twin that link leads to.
  struct Swap {
    std::string rel;
    fs::path link;
    fs::path twin;
  };
  std::vector<Swap> swaps_;

  static void put(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  // The project: a/b/{read.txt, write.txt, keep.txt} and a/b/c/gone.txt, which is written and
  // removed over and over (the removal prunes c, keep.txt stops it at b). Every component has an
  // outside twin holding the same names, so any escape lands on an outside file.
  void SetUp() override {
    for (const char* name : {"read.txt", "write.txt", "keep.txt"}) put(root_ / "a/b" / name, inside);
    put(root_ / "a/b/c/gone.txt", inside);
    fs::create_directory(stash_);

    const std::pair<std::string, fs::path> twins[] = {
        {"a", outside_ / "a"},
        {"a/b", outside_ / "b"},
        {"a/b/c", outside_ / "c"},
        {"a/b/read.txt", outside_ / "read.txt"},
        {"a/b/write.txt", outside_ / "write.txt"},
        {"a/b/c/gone.txt", outside_ / "gone.txt"},
    };
    for (const auto& [rel, twin] : twins) {
      // The twin mirrors what lies below the component in the project.
      if (fs::is_directory(root_ / rel)) {
        // Every twin directory but those of c carries a marker that a listing must never show;
        // c's twins hold only what pruning would remove with them.
        std::vector<fs::path> dirs = {twin};
        for (const auto& entry : fs::recursive_directory_iterator(root_ / rel)) {
          const fs::path mirrored = twin / fs::relative(entry.path(), root_ / rel);
          if (entry.is_directory()) {
            dirs.push_back(mirrored);
          } else {
            put(mirrored, outside);
          }
        }
        for (const fs::path& d : dirs) {
          fs::create_directories(d);
          if (d.filename() != "c") put(d / marker, outside);
        }
      } else {
        put(twin, outside);
      }
      fs::path link = stash_ / std::to_string(swaps_.size());
      fs::create_symlink(twin, link);
      swaps_.push_back({rel, link, twin});
    }
  }

  // Exchanges one component with its link and back, one at a time, until stopped.
  void race(const std::atomic<bool>& stop) {
    for (std::size_t i = 0; !stop; i = (i + 1) % swaps_.size()) {
      const std::string in = (root_ / swaps_[i].rel).string();
      const std::string link = swaps_[i].link.string();
      if (::renameat2(AT_FDCWD, in.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0) {
        continue;  // pruned away just now
      }
      for (int spin = 0; spin < 10; ++spin) std::this_thread::yield();
      // A write may have renamed its file over the link, or a remove unlinked it: then the
      // real file stays behind in the stash and the link is made anew.
      (void)::renameat2(AT_FDCWD, in.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
      if (!fs::is_symlink(swaps_[i].link)) {
        if (!fs::is_regular_file(swaps_[i].link)) std::abort();  // a directory lost its place
        fs::remove(swaps_[i].link);
        fs::create_symlink(swaps_[i].twin, swaps_[i].link);
      }
      // Mostly in place, so that the commands get far enough to meet the next exchange.
      for (int spin = 0; spin < 50; ++spin) std::this_thread::yield();
    }
  }
};

TEST_F(EscapeRaceTest, NothingOutsideIsReadWrittenOrRemoved) {
  const auto outside_before = snapshot(outside_);
  constexpr int workers = 4;
  constexpr int operations_each = 2'500;
  std::atomic<int> outside_reads = 0, outside_listings = 0;
  // Work that got through: the race must not merely refuse everything.
  std::atomic<int> reads_delivered = 0, full_listings = 0, writes_done = 0, removes_done = 0;

  std::atomic<bool> stop = false;
  std::thread racer([&] { race(stop); });
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      const Bytes body(inside.begin(), inside.end());
      for (int i = 0; i < operations_each; ++i) {
        switch ((i + w) % 5) {
          case 0: {
            auto reply = read_files_blocking(root_, {"a/b/read.txt"});
            // One path: 4 bytes of count, 8 of length, then the data.
            if (reply && (*reply)[4] != 0xFF) {
              ++reads_delivered;
              if (std::string(reply->begin() + 12, reply->end()) != inside) ++outside_reads;
            }
            break;
          }
          case 1: {
            const std::string listing = walk_folder_blocking(root_, {}, {});
            if (listing.find(marker) != std::string::npos) ++outside_listings;
            if (listing.find("a/b/keep.txt") != std::string::npos) ++full_listings;
            break;
          }
          case 2:
            if (write_file_blocking(root_, "a/b/write.txt", body)) ++writes_done;
            break;
          case 3:
            if (write_file_blocking(root_, "a/b/c/gone.txt", body)) ++writes_done;
            break;
          case 4:
            if (remove_file_blocking(root_, "a/b/c/gone.txt")) ++removes_done;
            break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  stop = true;
  racer.join();

  const auto outside_after = snapshot(outside_);
  int changed = 0, removed = 0, added = 0, temporary = 0;
  for (const auto& [rel, what] : outside_before) {
    auto it = outside_after.find(rel);
    if (it == outside_after.end()) {
      ++removed;
    } else if (it->second != what) {
      ++changed;
    }
  }
  for (const auto& [rel, what] : outside_after) {
    if (outside_before.count(rel)) continue;
    ++added;
    if (rel.ends_with(".mirtel-tmp")) ++temporary;
  }
  EXPECT_EQ(outside_reads, 0) << "of " << reads_delivered << " delivered reads";
  EXPECT_EQ(outside_listings, 0);
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(added, 0) << temporary << " of them temporary files";
  EXPECT_GT(reads_delivered, 0);
  EXPECT_GT(full_listings, 0);
  EXPECT_GT(writes_done, 0);
  EXPECT_GT(removes_done, 0);
  // The project is whole again once the racer has put every component back.
  EXPECT_EQ(testing::read_file(root_ / "a/b/read.txt"), inside);
  EXPECT_EQ(testing::read_file(root_ / "a/b/keep.txt"), inside);
}

}  // namespace
}  // namespace mirtel
