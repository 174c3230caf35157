#include "folder/walk.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "base/unique_fd.h"
#include "fake_app.h"

namespace mirtel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class WalkTest : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path root_ = fs::canonical(dir_.path());

  void touch(const fs::path& rel, std::string_view content = "x") {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << content;
  }
  std::string walk_text(std::vector<std::string> ignore = {}, std::vector<std::string> secret = {}) {
    return walk_folder_blocking(root_, ignore, secret);
  }
  nlohmann::json walk(std::vector<std::string> ignore = {}, std::vector<std::string> secret = {}) {
    return nlohmann::json::parse(walk_text(std::move(ignore), std::move(secret)));
  }
  static std::set<std::string> paths(const nlohmann::json& result) {
    std::set<std::string> out;
    for (const auto& file : result["files"]) out.insert(file["path"].get<std::string>());
    return out;
  }
  void set_mtime(const fs::path& rel, time_t sec, long nsec) {
    timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
};

TEST_F(WalkTest, EmptyFolder) { EXPECT_EQ(walk_text(), R"({"files":[],"secrets":0,"more":false})"); }

TEST_F(WalkTest, WritesMembersInFixedOrder) {
  touch("a.txt", "abc");
  set_mtime("a.txt", 1700000000, 123456789);
  EXPECT_EQ(walk_text(),
            R"({"files":[{"path":"a.txt","size":3,"mtime":1700000000123}],"secrets":0,"more":false})");
}

TEST_F(WalkTest, TimeBeforeEpochIsZero) {
  touch("old.txt");
  set_mtime("old.txt", -5, 500000000);
  EXPECT_EQ(walk()["files"][0]["mtime"], 0);
}

TEST_F(WalkTest, DepthFirstWithOwnFilesFirst) {
  touch("top.txt");
  touch("d1/one/deep.txt");
  touch("d2/two.txt");
  // The subdirectory listed last is entered first.
  std::vector<std::string> listed;
  for (const auto& entry : fs::directory_iterator(root_)) {
    if (entry.is_directory()) listed.push_back(entry.path().filename());
  }
  ASSERT_EQ(listed.size(), 2u);
  std::vector<std::string> expected = {"top.txt"};
  for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
    expected.push_back(*it == "d1" ? "d1/one/deep.txt" : "d2/two.txt");
  }
  auto result = walk();
  std::vector<std::string> got;
  for (const auto& file : result["files"]) got.push_back(file["path"]);
  EXPECT_EQ(got, expected);
}

TEST_F(WalkTest, SymbolicLinksAreNeitherListedNorFollowed) {
  touch("real/file.txt");
  fs::create_symlink(root_ / "real/file.txt", root_ / "link.txt");
  fs::create_directory_symlink(root_ / "real", root_ / "linkdir");
  fs::create_directory_symlink(root_ / "real", root_ / ".ssh");
  auto result = walk({}, {".ssh"});
  EXPECT_EQ(paths(result), std::set<std::string>{"real/file.txt"});
  EXPECT_EQ(result["secrets"], 0);
}

TEST_F(WalkTest, IgnoreMatchesExactNamesAtAnyDepth) {
  touch("node_modules/pkg/index.js");
  touch("src/node_modules");
  touch("src/Node_modules/kept.js");
  touch(".env");
  auto result = walk({"node_modules"});
  EXPECT_EQ(paths(result), (std::set<std::string>{"src/Node_modules/kept.js", ".env"}));
}

TEST_F(WalkTest, SecretDirectoriesAreCountedNotEntered) {
  touch(".ssh/id_rsa");
  touch("a/.ssh/config");
  touch("b/.ssh");  // a file of that name is listed
  touch(".aws/credentials");
  auto result = walk({".aws"}, {".ssh", ".aws"});
  EXPECT_EQ(paths(result), std::set<std::string>{"b/.ssh"});
  EXPECT_EQ(result["secrets"], 2);
}

TEST_F(WalkTest, NamesThatAreNotUtf8GetReplacementCharacter) {
  touch(
      "\xff"
      "a.txt");
  touch("dir\xc3/b.txt");
  EXPECT_EQ(paths(walk()), (std::set<std::string>{"\xEF\xBF\xBD"
                                                  "a.txt",
                                                  "dir\xEF\xBF\xBD/b.txt"}));
}

TEST_F(WalkTest, OtherFileTypesAreSkipped) {
  touch("plain.txt");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(paths(walk()), std::set<std::string>{"plain.txt"});
}

TEST_F(WalkTest, StopsAtTheCap) {
  struct Case {
    std::size_t files;
    std::size_t listed;
    bool more;
  };
  // Files spread over nested directories; the cap holds across them.
  std::size_t made = 0;
  auto make_up_to = [&](std::size_t n) {
    for (; made < n; ++made) {
      fs::path dir = root_ / ("d" + std::to_string(made % 7)) / ("e" + std::to_string(made % 3));
      if (made < 21) fs::create_directories(dir);
      ::close(::open((dir / std::to_string(made)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
  };
  const Case cases[] = {
      {walk_file_cap - 1, walk_file_cap - 1, false},
      {walk_file_cap, walk_file_cap, true},
      {walk_file_cap + 1, walk_file_cap, true},
  };
  for (const Case& c : cases) {
    make_up_to(c.files);
    auto result = walk();
    EXPECT_EQ(result["files"].size(), c.listed) << c.files;
    EXPECT_EQ(result["more"], c.more) << c.files;
  }
}

// Lowers the soft limit of open descriptors while it lives.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit lowered = old_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit old_{};
};

// 1,000 nested directories with 40-byte names: paths of about 41,000 bytes, far beyond PATH_MAX.
// Each level holds a file and a side directory with a file of its own, so a walk leaves a
// directory pending at many levels while it goes deeper; it must manage that with a few
// descriptors. The tree is built from the bottom up and taken apart from the top down, so that
// no path the test itself uses is long.
TEST_F(WalkTest, TreeOfAThousandLevelsIsListedWhole) {
  constexpr int levels = 1'000;
  auto level_name = [](int level) {
    std::string name = "level-" + std::to_string(level) + "-";
    name.resize(40, 'd');
    return name;
  };
  const std::string side(40, 's');
  auto create = [](const fs::path& file) {
    ::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  };
  for (int level = levels; level >= 1; --level) {
    fs::create_directories(root_ / "build" / side);
    create(root_ / "build/file.txt");
    create(root_ / "build" / side / "side.txt");
    if (level < levels) fs::rename(root_ / "carry", root_ / "build" / level_name(level + 1));
    fs::rename(root_ / "build", root_ / "carry");
  }
  fs::rename(root_ / "carry", root_ / level_name(1));

  std::set<std::string> expected;
  std::string prefix;
  for (int level = 1; level <= levels; ++level) {
    prefix += level_name(level) + "/";
    expected.insert(prefix + "file.txt");
    expected.insert(prefix + side + "/side.txt");
  }
  nlohmann::json result;
  {
    DescriptorLimit few(100);
    result = walk();
  }
  // Counted rather than compared whole: a failure would print megabytes of paths.
  const std::set<std::string> listed = paths(result);
  EXPECT_EQ(result["files"].size(), expected.size());
  EXPECT_EQ(std::count_if(expected.begin(), expected.end(),
                          [&](const std::string& p) { return listed.count(p) == 1; }),
            levels * 2);

  for (int level = 1; level <= levels; ++level) {
    const fs::path top = root_ / level_name(level);
    if (level < levels) fs::rename(top / level_name(level + 1), root_ / level_name(level + 1));
    fs::remove_all(top);
  }
}

// A chain of `levels` directories, each named name, built and taken apart through handles, so
// that no path longer than one name is ever used. The bottom directory holds `links` hard links
// of one file.
class DeepChain {
 public:
  DeepChain(const fs::path& root, std::string name, int levels, int links)
      : root_(root), name_(std::move(name)), levels_(levels) {
    UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; level < levels && dir; ++level) {
      ::mkdirat(dir.get(), name_.c_str(), 0755);
      dir = UniqueFd(::openat(dir.get(), name_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!dir) return;
    ::close(::openat(dir.get(), "f0", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    for (int i = 1; i < links; ++i) {
      ::linkat(dir.get(), "f0", dir.get(), ("f" + std::to_string(i)).c_str(), 0);
    }
    made_ = true;
  }
  ~DeepChain() {
    // Down to the bottom, then up through "..", removing each level's contents on the way.
    UniqueFd dir(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    int depth = 0;
    for (; depth < levels_; ++depth) {
      UniqueFd next(::openat(dir.get(), name_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) break;
      dir = std::move(next);
    }
    for (; depth > 0; --depth) {
      std::vector<std::string> names;
      if (DIR* stream = ::fdopendir(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))) {
        while (const dirent* entry = ::readdir(stream)) names.emplace_back(entry->d_name);
        ::closedir(stream);
      }
      for (const std::string& name : names) {
        if (name != "." && name != "..") ::unlinkat(dir.get(), name.c_str(), 0);
      }
      UniqueFd up(::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      ::unlinkat(up.get(), name_.c_str(), AT_REMOVEDIR);
      dir = std::move(up);
    }
  }
  DeepChain(const DeepChain&) = delete;
  DeepChain& operator=(const DeepChain&) = delete;
  bool made() const { return made_; }

 private:
  fs::path root_;
  std::string name_;
  int levels_;
  bool made_ = false;
};

// Deep paths make each listed file long: a few hundred hard links at the bottom of a thousand
// levels of long names (or of control characters, each written as six bytes) would make an
// answer of about 77 MB. The answer stops before the bound and says there is more.
TEST_F(WalkTest, AnswerStaysWithinItsBound) {
  struct Case {
    const char* what;
    std::string name;
    int links;
  };
  const Case cases[] = {
      {"long names", std::string(255, 'd'), 300},
      {"control characters", std::string(255, '\x01'), 50},
  };
  for (const Case& c : cases) {
    DeepChain chain(root_, c.name, 1'000, c.links);
    ASSERT_TRUE(chain.made()) << c.what;
    const std::string text = walk_text();
    EXPECT_LE(text.size(), walk_answer_bound) << c.what;
    const auto result = nlohmann::json::parse(text);
    EXPECT_EQ(result["more"], true) << c.what;
    EXPECT_GT(result["files"].size(), 0u) << c.what;
    EXPECT_LT(result["files"].size(), static_cast<std::size_t>(c.links)) << c.what;
  }
}

// With few descriptors left some directories cannot be opened; the listing must then not claim
// to be whole. Each case leaves a different number of descriptors free.
TEST_F(WalkTest, ListingCutShortBySystemErrorSaysThereIsMore) {
  constexpr int levels = 60;
  fs::path dir = root_;
  for (int level = 0; level < levels; ++level) {
    dir /= "l" + std::to_string(level);
    fs::create_directory(dir);
    touch(fs::relative(dir / "f.txt", root_));
  }
  bool some_cut_short = false;
  for (int free_fds : {1, 2, 3, 4, 6}) {
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    nlohmann::json result;
    {
      DescriptorLimit few(static_cast<rlim_t>(lowest_free + free_fds));
      const std::string text = walk_text();
      result = nlohmann::json::parse(text);
    }
    const std::size_t listed = result["files"].size();
    if (listed < levels) {
      some_cut_short = true;
      EXPECT_EQ(result["more"], true) << free_fds << " free: " << listed << " of " << levels;
    } else {
      EXPECT_EQ(result["more"], false) << free_fds << " free";
    }
  }
  EXPECT_TRUE(some_cut_short) << "no case ran short of descriptors";
}

}  // namespace
}  // namespace mirtel
