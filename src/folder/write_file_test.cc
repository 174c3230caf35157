#include "folder/write_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include "fake_app.h"

namespace mirtel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(PercentDecodePath, DecodesPairsOnly) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: "bad path"
  };
  const Case cases[] = {
      {"src%2Fmain.js", "src/main.js"},
      {"%2E%2E/x", "../x"},
      {"", ""},
      {"a%4", "a%4"},
      {"a%", "a%"},
      {"%C3%A9.txt", "é.txt"},
      {"%c3%a9", "é"},
      {"a+b", "a+b"},
      {"%25zz", "%zz"},
      {"%zz", nullptr},
      {"%FF.txt", nullptr},
      {"%+A", nullptr},
      {"%-A", nullptr},
      {"x%g0y", nullptr},
  };
  for (const Case& c : cases) {
    auto decoded = percent_decode_path(c.in);
    if (c.out) {
      ASSERT_TRUE(decoded) << c.in;
      EXPECT_EQ(*decoded, c.out) << c.in;
    } else {
      ASSERT_FALSE(decoded) << c.in;
      EXPECT_EQ(decoded.error(), "bad path") << c.in;
    }
  }
}

TEST(UsableHeader, OnlyTabAndPrintableAscii) {
  const Headers headers = {{"tab", "a\tb"},         {"empty", ""},       {"del", "a\x7f"},
                           {"high", "caf\xc3\xa9"}, {"newline", "a\nb"}, {"plain", "~ !"}};
  EXPECT_EQ(usable_header(headers, "tab"), "a\tb");
  EXPECT_EQ(usable_header(headers, "empty"), "");
  EXPECT_EQ(usable_header(headers, "plain"), "~ !");
  for (const char* name : {"del", "high", "newline", "absent"}) {
    EXPECT_FALSE(usable_header(headers, name)) << name;
  }
}

// On a case-insensitive volume (FAT, exFAT, SMB shares, casefolded ext4 directories) names that
// differ in letter case, or in the Unicode form of an accented letter, are one file with one
// temporary name; writes of them must take turns as writes of one name do.
TEST(WriteTurnKey, NamesOneVolumeMayTakeForOneShareTheirTurn) {
  struct stat dir {};
  dir.st_dev = 7;
  dir.st_ino = 42;
  const std::pair<std::string, std::string> same[] = {
      {"A.txt", "a.txt"},
      {"README.md", "readme.MD"},
      {".A.TXT.MIRTEL-TMP", "a.txt"},                        // the temporary name of the other
      {"\xC3\xA9t\xC3\xA9.txt", "E\xCC\x81te\xCC\x81.txt"},  // é composed and decomposed
      {"\xC3\x89T\xC3\x89.txt", "\xC3\xA9t\xC3\xA9.txt"},    // É and é
      {"\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82.txt",
       "\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82.txt"},  // Отчёт, отчёт
      {"\xD0\xB5\xCC\x88", "\xD1\x91"},                  // ё decomposed and composed
      {"stra\xC3\x9F"
       "e",
       "STRASSE"},                    // ß folds to ss
      {"\xE2\x84\xAA.txt", "k.txt"},  // the Kelvin sign folds to k
      {"\xEF\xAC\x81le", "FILE"},     // the fi ligature
      {"\xC4\xB1.txt", "I.txt"},      // dotless i, as NTFS and exFAT fold it
  };
  for (const auto& [a, b] : same) {
    EXPECT_EQ(write_turn_key(dir, a), write_turn_key(dir, b)) << a << " / " << b;
  }
  // Different names, and the same name in another directory, do not wait for each other.
  const std::pair<std::string, std::string> apart[] = {
      {"a.txt", "b.txt"},
      {"a.txt", "a.txt.bak"},
      {"x1", "x2"},
  };
  for (const auto& [a, b] : apart) {
    EXPECT_NE(write_turn_key(dir, a), write_turn_key(dir, b)) << a << " / " << b;
  }
  struct stat other = dir;
  other.st_ino = 43;
  EXPECT_NE(write_turn_key(dir, "a.txt"), write_turn_key(other, "a.txt"));
}

class WriteFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path root_ = fs::canonical(dir_.path());

  static Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
  std::string content(const fs::path& rel) {
    std::ifstream in(root_ / rel, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void touch(const fs::path& rel, std::string_view data) {
    std::ofstream(root_ / rel, std::ios::binary) << data;
  }
  std::string write(std::string_view rel, std::string_view data) {
    auto done = write_file_blocking(root_, rel, bytes(data));
    return done ? "ok" : done.error();
  }
};

TEST_F(WriteFileTest, CreatesDirectoriesAndFile) {
  EXPECT_EQ(write("src/lib/main.js", "code"), "ok");
  EXPECT_EQ(content("src/lib/main.js"), "code");
  EXPECT_FALSE(fs::exists(root_ / "src/lib/.main.js.mirtel-tmp"));
}

TEST_F(WriteFileTest, ReplacesContentAndPermissions) {
  touch("a.txt", "old content that is longer");
  fs::permissions(root_ / "a.txt", fs::perms::owner_read);
  EXPECT_EQ(write("a.txt", "new"), "ok");
  EXPECT_EQ(content("a.txt"), "new");
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(root_ / "a.txt").permissions(), static_cast<fs::perms>(0666 & ~mask));
  EXPECT_EQ(write("a.txt", ""), "ok");
  EXPECT_EQ(content("a.txt"), "");
}

TEST_F(WriteFileTest, RefusesWhatResolutionRefuses) {
  fs::create_directory(root_ / "dir");
  touch("file", "f");
  fs::create_directory_symlink(root_ / "dir", root_ / "dirlink");
  touch("dir/target.txt", "t");
  fs::create_symlink(root_ / "dir/target.txt", root_ / "link.txt");
  EXPECT_EQ(write("dir", "x"), "is a dir");
  EXPECT_EQ(write("file/x.txt", "x"), "not a dir");
  EXPECT_EQ(write("dirlink/x.txt", "x"), "symlink");
  EXPECT_EQ(write("link.txt", "x"), "symlink");
  EXPECT_EQ(write("a/../b", "x"), "bad path");
  EXPECT_EQ(content("dir/target.txt"), "t");
  EXPECT_FALSE(fs::exists(root_ / "dir/x.txt"));
}

TEST_F(WriteFileTest, LeftoverTemporaryFileIsReused) {
  touch(".a.txt.mirtel-tmp", "stale stale stale");
  EXPECT_EQ(write("a.txt", "fresh"), "ok");
  EXPECT_EQ(content("a.txt"), "fresh");
  EXPECT_FALSE(fs::exists(root_ / ".a.txt.mirtel-tmp"));
}

TEST_F(WriteFileTest, TemporaryNameThatIsALinkIsNotFollowed) {
  touch("elsewhere.txt", "keep");
  fs::create_symlink(root_ / "elsewhere.txt", root_ / ".a.txt.mirtel-tmp");
  EXPECT_EQ(write("a.txt", "x"), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(content("elsewhere.txt"), "keep");
  EXPECT_TRUE(fs::is_symlink(root_ / ".a.txt.mirtel-tmp"));
  EXPECT_FALSE(fs::exists(root_ / "a.txt"));
}

TEST_F(WriteFileTest, WhatOthersPutAtTheTemporaryNameIsNeverOpened) {
  // A hard link to another file: the write goes to a fresh file, the other keeps its bytes.
  touch("other.txt", "keep");
  fs::create_hard_link(root_ / "other.txt", root_ / ".a.txt.mirtel-tmp");
  EXPECT_EQ(write("a.txt", "new"), "ok");
  EXPECT_EQ(content("a.txt"), "new");
  EXPECT_EQ(content("other.txt"), "keep");

  // A pipe would block an open for writing; a directory cannot be written.
  ASSERT_EQ(::mkfifo((root_ / ".p.txt.mirtel-tmp").c_str(), 0600), 0);
  EXPECT_EQ(write("p.txt", "x"), "File exists (os error 17)");
  fs::create_directory(root_ / ".d.txt.mirtel-tmp");
  EXPECT_EQ(write("d.txt", "x"), "Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(root_ / "p.txt"));
  EXPECT_FALSE(fs::exists(root_ / "d.txt"));
}

TEST_F(WriteFileTest, TemporaryNameTooLong) {
  const std::string name(250, 'n');
  EXPECT_EQ(write(name, "x"), "File name too long (os error 36)");
}

TEST_F(WriteFileTest, SimultaneousWritesOfOneTargetStayWhole) {
  constexpr int writers = 8;
  std::vector<std::string> bodies;
  for (int i = 0; i < writers; ++i) bodies.emplace_back(1 << 20, static_cast<char>('a' + i));
  std::vector<std::string> results(writers);
  std::vector<std::thread> threads;
  for (int i = 0; i < writers; ++i) {
    threads.emplace_back([&, i] { results[i] = write("shared/t.bin", bodies[i]); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < writers; ++i) EXPECT_EQ(results[i], "ok") << i;
  const std::string final = content("shared/t.bin");
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), final), bodies.end());
  EXPECT_FALSE(fs::exists(root_ / "shared/.t.bin.mirtel-tmp"));
}

TEST_F(WriteFileTest, SimultaneousWritesIntoOneNewDirectory) {
  // Every writer finds the directories missing and makes them; losing that race is no failure.
  constexpr int writers = 32;
  for (int round = 0; round < 8; ++round) {
    const std::string dir = "new" + std::to_string(round) + "/deeper/";
    std::vector<std::string> results(writers);
    std::vector<std::thread> threads;
    std::latch start(writers);
    for (int i = 0; i < writers; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = write(dir + std::to_string(i), "x");
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < writers; ++i) ASSERT_EQ(results[i], "ok") << dir << i;
  }
}

TEST_F(WriteFileTest, WriteOfATemporaryNameCannotSlipIntoAWriteInProgress) {
  // ".x.mirtel-tmp" is both a file the site may write and the temporary name of "x".
  const std::string body_x(256 << 10, 'x');
  const std::string body_tmp(256 << 10, 't');
  int mixed = 0;
  for (int round = 0; round < 300; ++round) {
    std::latch start(2);
    std::string answer_x;
    std::thread other([&] {
      start.arrive_and_wait();
      (void)write(".x.mirtel-tmp", body_tmp);
    });
    start.arrive_and_wait();
    answer_x = write("x", body_x);
    other.join();
    if (answer_x == "ok" && content("x") != body_x) ++mixed;
  }
  EXPECT_EQ(mixed, 0) << "of 300 rounds a write of x answered success but x held other bytes";
}

}  // namespace
}  // namespace mirtel
