#include "update/executable_install.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "read_file.h"
#include "update/update_test_support.h"

namespace mirtel::update {
namespace {

using testing::directory_entry;
using testing::file_entry;
using testing::link_entry;
using testing::make_tar_gz;
using testing::make_tar_gz_header_only;
using ::mirtel::testing::read_file;
using testing::TarEntry;

class ExecutableInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(target_) << "old build";
    std::filesystem::permissions(target_, std::filesystem::perms(0755));
  }

  // Everything in the directory besides the target: staging leftovers.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      if (e.path() != target_) names.push_back(e.path().filename().string());
    return names;
  }

  mirtel::testing::TempDir dir_;
  std::filesystem::path target_ = dir_.path() / "mirtel";
};

TEST_F(ExecutableInstallTest, ReplacesTheTargetWithTheArchivedExecutable) {
  for (const char* name : {"mirtel", "./mirtel"}) {
    // Entries beside the executable never reach the disk, so none can stay behind, not even
    // in a folder that nobody may enter.
    TarEntry locked = directory_entry("locked");
    locked.mode = 0;
    auto archive = make_tar_gz({directory_entry("."), file_entry("README", "notes"), directory_entry("lib"),
                                file_entry("lib/x.so", "x"), locked, file_entry("locked/x", "x", 0),
                                file_entry(name, std::string("new build ") + name, 06777)});
    {
      auto result = install_executable(archive, target_);
      ASSERT_TRUE(result.ok()) << name << ": " << result.error();
      EXPECT_EQ(read_file(target_), std::string("new build ") + name);
      struct stat st {};
      ASSERT_EQ(::stat(target_.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0755u) << "set-id and world-write bits must be dropped";
      // The previous executable waits beside it until the installation is done with.
      const auto kept = leftovers();
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(read_file(dir_.path() / kept[0] / "mirtel"),
                name == std::string("mirtel") ? "old build" : "new build mirtel");
    }
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(ExecutableInstallTest, RollBackPutsThePreviousExecutableBack) {
  {
    auto result = install_executable(make_tar_gz({file_entry("mirtel", "new build")}), target_);
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_EQ(read_file(target_), "new build");
    auto rolled_back = result->roll_back();
    ASSERT_TRUE(rolled_back.ok()) << rolled_back.error();
    EXPECT_EQ(read_file(target_), "old build");
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ExecutableInstallTest, BoundsWhatTheArchiveUnpacks) {
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    bool installed;
  };
  // The bound is 1000 bytes here; everything before the executable counts, nothing after it.
  const Case cases[] = {
      {"executable at the bound", {file_entry("mirtel", std::string(1000, 'x'))}, true},
      {"executable over the bound", {file_entry("mirtel", std::string(1001, 'x'))}, false},
      {"entries before it fill the bound",
       {file_entry("README", std::string(600, 'r')), file_entry("mirtel", std::string(400, 'x'))},
       true},
      {"entries before it pass the bound",
       {file_entry("README", std::string(601, 'r')), file_entry("mirtel", std::string(400, 'x'))},
       false},
      {"entries after it",
       {file_entry("mirtel", std::string(10, 'x')), file_entry("big", std::string(5000, 'b'))},
       true},
  };
  for (const auto& c : cases) {
    std::ofstream(target_) << "old build";
    {
      auto result = install_executable(make_tar_gz(c.entries), target_, 1000);
      EXPECT_EQ(result.ok(), c.installed) << c.name;
      if (!result.ok()) {
        EXPECT_EQ(result.error(), "the update archive unpacks to more than 1000 bytes") << c.name;
        EXPECT_EQ(read_file(target_), "old build") << c.name;
      }
    }
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
}

TEST_F(ExecutableInstallTest, RunningInstallationsKeepTheirStagingFolders) {
  auto held = install_executable(make_tar_gz({file_entry("mirtel", "new build")}), target_);
  ASSERT_TRUE(held.ok()) << held.error();
  remove_abandoned_staging(dir_.path());
  ASSERT_EQ(leftovers().size(), 1u) << "a running installation lost its folder";
  ASSERT_TRUE(held->roll_back().ok());
  EXPECT_EQ(read_file(target_), "old build");
}

// Two instances of the application may install at the same time; each one's clean-up must
// leave the other's work alone.
TEST_F(ExecutableInstallTest, ConcurrentInstallationsLeaveEachOtherAlone) {
  const auto archive = make_tar_gz({file_entry("mirtel", std::string(1 << 20, 'n'))});
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    int failures = 0;
    for (int i = 0; i < 40; ++i) failures += install_executable(archive, target_).ok() ? 0 : 1;
    std::_Exit(failures);
  }
  int failures = 0;
  for (int i = 0; i < 40; ++i) {
    auto result = install_executable(archive, target_);
    if (!result.ok()) {
      ++failures;
      ADD_FAILURE() << result.error();
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the other instance failed " << WEXITSTATUS(status) << " times";
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ExecutableInstallTest, KeepsTheTargetWhenTheArchiveIsRefused) {
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
  };
  const Case cases[] = {
      {"no executable", {file_entry("README", "x")}},
      {"empty archive", {}},
      {"executable in a subdirectory", {file_entry("bin/mirtel", "x")}},
      {"parent path", {file_entry("../mirtel", "x")}},
      {"absolute path", {file_entry("/tmp/mirtel", "x")}},
      {"symlink", {link_entry("mirtel", TarEntry::Kind::symlink, "/bin/sh")}},
      {"hardlink", {link_entry("mirtel", TarEntry::Kind::hardlink, "other")}},
      {"directory named like it", {directory_entry("mirtel")}},
  };
  for (const auto& c : cases) {
    auto result = install_executable(make_tar_gz(c.entries), target_);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(read_file(target_), "old build") << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
}

TEST_F(ExecutableInstallTest, RefusesBytesThatAreNoGzipTar) {
  auto archive = make_tar_gz({file_entry("mirtel", "new")});
  const std::vector<std::vector<std::uint8_t>> inputs = {
      {},
      {'M', 'Z', 0, 0},
      std::vector<std::uint8_t>(archive.begin(), archive.begin() + static_cast<long>(archive.size() / 2)),
  };
  for (const auto& bytes : inputs) {
    EXPECT_FALSE(install_executable(bytes, target_).ok()) << bytes.size() << " bytes";
    EXPECT_EQ(read_file(target_), "old build");
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(ExecutableInstallTest, FailsWithTheSystemErrorWhenTheDirectoryIsMissing) {
  auto result =
      install_executable(make_tar_gz({file_entry("mirtel", "new")}), dir_.path() / "missing" / "mirtel");
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("(os error 2)"), std::string::npos) << result.error();
}

TEST_F(ExecutableInstallTest, FailsWithItsOwnTextWhereTheArchiveIsAtFault) {
  const std::string damaged = "the update archive is damaged";
  auto good = make_tar_gz({file_entry("mirtel", std::string(4096, 'x'))});
  struct Case {
    const char* name;
    Bytes archive;
    std::string text;
  };
  const Case cases[] = {
      {"not gzip", Bytes{'M', 'Z', 0, 0}, damaged},
      {"cut short", Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2)), damaged},
      {"claims 2 GiB", make_tar_gz_header_only("mirtel", std::uint64_t{2} << 30),
       "the update archive unpacks to more than 1 GiB"},
      {"no executable", make_tar_gz({file_entry("README", "x")}),
       "the update archive holds no \"mirtel\" executable"},
  };
  for (const auto& c : cases) {
    auto result = install_executable(c.archive, target_);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.text) << c.name;
    EXPECT_EQ(read_file(target_), "old build") << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
}

TEST_F(ExecutableInstallTest, TheNextInstallationRemovesWhatAKilledOneLeft) {
  // What a killed installation leaves: its staging folder, part of the executable in it.
  const auto abandoned = dir_.path() / ".mirtel-update-Ab12Cd";
  std::filesystem::create_directories(abandoned / "lib");
  std::ofstream(abandoned / "mirtel") << "half a build";
  std::ofstream(abandoned / "lib" / "x.so") << "x";
  {
    auto result = install_executable(make_tar_gz({file_entry("mirtel", "new build")}), target_);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_FALSE(std::filesystem::exists(abandoned));
  }
  EXPECT_EQ(read_file(target_), "new build");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ExecutableInstallTest, KillAtAnyMomentLeavesARunnableTargetAndNothingThatOutlivesTheNextInstallation) {
  const std::string big(32 << 20, 'n');
  const auto archive = make_tar_gz({file_entry("mirtel", big)});
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 8; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) (void)install_executable(archive, target_);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 200));
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string now = read_file(target_);
    EXPECT_TRUE(now == "old build" || now == big) << "round " << round << ": " << now.size() << " bytes";
  }
  {
    auto result = install_executable(make_tar_gz({file_entry("mirtel", "new build")}), target_);
    ASSERT_TRUE(result.ok()) << result.error();
  }
  EXPECT_TRUE(leftovers().empty()) << leftovers().size() << " left, the first " << leftovers().front();
}

TEST(RunningExecutable, NamesThisTestProgram) {
  auto path = running_executable();
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(path->filename(), "executable_install_test");
}

}  // namespace
}  // namespace mirtel::update
