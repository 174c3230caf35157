/*
 * Tests remove_file_blocking on a canonical temporary root: each case builds files with touch,
 * calls remove, and checks which paths survive and which answer comes back. The cases cover
 * pruning of directories left with only junk, where pruning stops, junk names that are
 * directories, refusal of targets that are not regular files, and paths longer than PATH_MAX.
 * dir_entry_names is tested on its own for leaving out the dot entries and for replacing bytes
 * that are not UTF-8.
 */
#include "folder/remove_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "expect_ok.h"
#include "fake_app.h"
#include "folder/dir_chain.h"
#include "folder/read_files.h"
#include "folder/write_file.h"

namespace mirtel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class RemoveFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Declared after dir_, so it is initialised once the temporary directory exists; it is canonical
  // because remove_file_blocking takes a canonical root.
  fs::path root_ = fs::canonical(dir_.path());

  void touch(const fs::path& rel) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << "x";
  }
  // Turns the Outcome into "ok" or its error text, so each case compares one string.
  std::string remove(std::string_view rel) {
    auto done = remove_file_blocking(root_, rel);
    return done ? "ok" : done.error();
  }
};

TEST_F(RemoveFileTest, PrunesDirectoriesHoldingOnlyJunk) {
  touch("a/b/c.txt");
  touch("a/b/.DS_Store");
  touch("a/b/Thumbs.db");
  EXPECT_EQ(remove("a/b/c.txt"), "ok");
  EXPECT_FALSE(fs::exists(root_ / "a"));
  // Pruning empties the root, yet the root itself stays.
  EXPECT_TRUE(fs::is_directory(root_));
}

TEST_F(RemoveFileTest, FileInRootPrunesNothing) {
  touch("only.txt");
  EXPECT_EQ(remove("only.txt"), "ok");
  EXPECT_TRUE(fs::is_directory(root_));
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(RemoveFileTest, PruningStopsAtFirstDirectoryWithOtherEntries) {
  // Each keeper stops pruning at mid for a different reason: a name that is not junk, a junk name
  // in the wrong case (is_junk compares exactly), or a subdirectory. leaf is still removed, and
  // top is cleared before the next round.
  for (const char* keeper : {".gitkeep", "THUMBS.DB", "sub"}) {
    SCOPED_TRACE(keeper);
    touch("top/mid/leaf/f.txt");
    fs::path stopper = root_ / "top/mid" / keeper;
    if (std::string_view(keeper) == "sub") {
      fs::create_directory(stopper);
    } else {
      touch(fs::path("top/mid") / keeper);
    }
    EXPECT_EQ(remove("top/mid/leaf/f.txt"), "ok");
    EXPECT_FALSE(fs::exists(root_ / "top/mid/leaf"));
    EXPECT_TRUE(fs::exists(stopper));
    fs::remove_all(root_ / "top");
  }
}

TEST_F(RemoveFileTest, JunkNamedDirectoryWithEntriesStopsPruning) {
  touch("a/c.txt");
  // Here .DS_Store is a directory with an entry, so a counts as not junk-only and nothing in it is
  // removed.
  touch("a/.DS_Store/inside");
  touch("a/Thumbs.db");
  EXPECT_EQ(remove("a/c.txt"), "ok");
  EXPECT_TRUE(fs::exists(root_ / "a/.DS_Store/inside"));
  EXPECT_TRUE(fs::exists(root_ / "a/Thumbs.db"));

  // An empty one is junk like the files.
  touch("b/c.txt");
  fs::create_directory(root_ / "b/.DS_Store");
  EXPECT_EQ(remove("b/c.txt"), "ok");
  EXPECT_FALSE(fs::exists(root_ / "b"));
}

TEST_F(RemoveFileTest, RefusesWhatIsNotARegularFile) {
  touch("a/real.txt");
  fs::create_directory(root_ / "dir");
  fs::create_symlink(root_ / "a/real.txt", root_ / "link.txt");
  struct Case {
    const char* path;
    const char* answer;
  };
  const Case cases[] = {
      {"x.txt", "not a file"}, {"missing/x.txt", "not a dir"}, {"dir", "not a file"},
      {"link.txt", "symlink"}, {"a//real.txt", "bad path"},
  };
  for (const Case& c : cases) EXPECT_EQ(remove(c.path), c.answer) << c.path;
  // A refused call must leave the targets and their directories in place.
  EXPECT_TRUE(fs::exists(root_ / "a/real.txt"));
  EXPECT_TRUE(fs::is_directory(root_ / "dir"));
}

// 120 levels of 40-byte names: a path of about 4,900 bytes, beyond PATH_MAX. Writing makes every
// level, reading finds the file, and removing prunes every level again.
TEST_F(RemoveFileTest, PathsBeyondPathMaxAreWrittenReadAndPruned) {
  std::string rel;
  for (int level = 0; level < 120; ++level) {
    std::string name = "level-" + std::to_string(level) + "-";
    name.resize(40, 'd');
    rel += name + "/";
  }
  rel += "deep.txt";
  auto written = write_file_blocking(root_, rel, Bytes{'d', 'e', 'e', 'p'});
  ASSERT_OK(written);
  auto reply = read_files_blocking(root_, {rel});
  ASSERT_OK(reply);
  EXPECT_EQ(std::string(reply->begin() + 12, reply->end()), "deep");
  EXPECT_EQ(remove(rel), "ok");
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST(DirEntryNames, ListsNamesWithoutDots) {
  TempDir dir;
  std::ofstream(dir.path() / "b") << "";
  fs::create_directory(dir.path() / "a");
  UniqueFd handle = open_folder_root(dir.path());
  auto names = dir_entry_names(handle.get());
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
  // A descriptor of -1 cannot be listed, so no names are answered.
  EXPECT_FALSE(dir_entry_names(-1));
}

TEST(DirEntryNames, NamesThatAreNotUtf8GetReplacementCharacter) {
  TempDir dir;
  std::ofstream(dir.path() /
                "\xff"
                "a")
      << "";
  UniqueFd handle = open_folder_root(dir.path());
  auto names = dir_entry_names(handle.get());
  ASSERT_TRUE(names);
  // The leading 0xFF byte is not UTF-8 and becomes the three bytes of U+FFFD.
  EXPECT_EQ(*names, std::vector<std::string>{"\xEF\xBF\xBD"
                                             "a"});
}

}  // namespace
}  // namespace mirtel
