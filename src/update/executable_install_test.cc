#include "update/executable_install.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "update/update_test_support.h"

namespace mirtel::update {
namespace {

using testing::make_tar_gz;
using testing::read_text;
using testing::directory_entry;
using testing::file_entry;
using testing::link_entry;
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
    // Entries beside the executable are ignored and leave nothing behind.
    auto archive = make_tar_gz({directory_entry("."), file_entry("README", "notes"), directory_entry("lib"),
                                file_entry("lib/x.so", "x"), file_entry(name, std::string("new build ") + name, 06777)});
    auto result = install_executable(archive, target_);
    ASSERT_TRUE(result.ok()) << name << ": " << result.error();
    EXPECT_EQ(read_text(target_), std::string("new build ") + name);
    struct stat st {};
    ASSERT_EQ(::stat(target_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "set-id and world-write bits must be dropped";
    EXPECT_TRUE(leftovers().empty());
  }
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
    EXPECT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(read_text(target_), "old build") << c.name;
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
    EXPECT_EQ(read_text(target_), "old build");
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(ExecutableInstallTest, FailsWithTheSystemErrorWhenTheDirectoryIsMissing) {
  auto result = install_executable(make_tar_gz({file_entry("mirtel", "new")}),
                                    dir_.path() / "missing" / "mirtel");
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("(os error 2)"), std::string::npos) << result.error();
}

TEST(RunningExecutable, NamesThisTestProgram) {
  auto path = running_executable();
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(path->filename(), "executable_install_test");
}

}  // namespace
}  // namespace mirtel::update
