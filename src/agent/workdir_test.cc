/*
 * Tests name cleaning with tables, then agent_workdir against a FakeApp in a temporary home whose
 * download folder is set in SetUp. Each call result is checked either as a failure with a given
 * text or, through created(), as a FolderRef whose id the Folders registry maps to the canonical
 * path of a new directory under Mirtel.
 */
#include "agent/workdir.h"

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "expect_ok.h"
#include "fake_app.h"
#include "folder/registry.h"

namespace mirtel {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::TempDir;

// The forbidden test passes the same 32 characters with only the last letter's case changed, so
// the key comparison is case-sensitive.
const std::string key = "0123456789abcdef0123456789abcdef";

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(CleanFolderName, Table) {
  struct Case {
    std::string name;
    std::string expected;
  };
  // Replacement happens before trimming, dot removal and the cut, which several cases below depend
  // on.
  const Case cases[] = {
      {"", "Задача"},
      {"   ", "Задача"},
      {".", "Задача"},
      {"..", "Задача"},
      {"...", "Задача"},
      {"Отчёт", "Отчёт"},
      {"a/b:c", "a_b_c"},
      {"\\/:*?\"<>|", "_________"},
      {"a\tb\nc", "a_b_c"},
      {"\x01x\x7F", "_x_"},
      {"\xC2\x85x\xC2\x9F", "_x_"},  // U+0085 and U+009F are replaced before the trimming
      {"\xC2\xA0x\xC2\xA0y\xC2\xA0", "x\xC2\xA0y"},
      {"\xE3\x80\x80\xE2\x80\xA8z\xE2\x80\x8A", "z"},  // U+3000, U+2028, U+200A
      {"\xE2\x80\x8Bz", "\xE2\x80\x8Bz"},              // U+200B is no White_Space
      {"  .env  ", "env"},
      {". x", " x"},
      {"..hidden.", "hidden."},
      {repeat("я", 70), repeat("я", 60)},
      {repeat("a", 59) + " b", repeat("a", 59) + " "},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_folder_name(c.name), c.expected) << c.name;
}

// Unlike clean_folder_name there is no trimming or dot removal: surrounding spaces and leading
// dots stay.
TEST(SanitizeFolderName, KeepsTheNumberOfCharacters) {
  EXPECT_EQ(sanitize_folder_name(" a/б\x1F "), " a_б_ ");
  EXPECT_EQ(sanitize_folder_name("..x"), "..x");
}

class WorkdirTest : public ::testing::Test {
 protected:
  // The folder does not exist yet, so each call must also create it and Mirtel inside it.
  void SetUp() override { app_.downloads = home_.path() / "Загрузки"; }
  CommandResult call(const std::string& name) { return agent_workdir(app_, folders_, key, name); }
  fs::path mirtel_dir() const { return app_.downloads / "Mirtel"; }
  // The new folder's name; fails the test unless the answer is a FolderRef for it.
  std::string created(const CommandResult& result) {
    EXPECT_OK(result);
    const auto ref = nlohmann::json::parse(result.text());
    const std::string id = ref.at("id");
    const std::string name = ref.at("name");
    EXPECT_EQ(result.text(), nlohmann::json::object({{"id", id}, {"name", name}}).dump());
    // Position 1 follows the opening brace, so the id key must be serialized first.
    EXPECT_EQ(result.text().find("\"id\""), 1u) << "id comes first";
    auto path = lookup_folder(folders_, id);
    EXPECT_TRUE(path);
    if (path) {
      // The registry holds the canonical path, compared with the folder the answer names.
      EXPECT_EQ(fs::path(*path), fs::canonical(mirtel_dir() / name));
    }
    EXPECT_TRUE(fs::is_directory(mirtel_dir() / name));
    return name;
  }

  TempDir home_;
  FakeApp app_{home_.path()};
  Folders folders_{key, {}};
};

TEST_F(WorkdirTest, CreatesTheDownloadsFolderMirtelAndTheWorkFolder) {
  EXPECT_EQ(created(call("a/b:c")), "a_b_c");
}

TEST_F(WorkdirTest, NumbersTakenNames) {
  fs::create_directories(mirtel_dir() / "Отчёт");
  fs::create_directories(mirtel_dir() / "Отчёт 2");
  EXPECT_EQ(created(call("Отчёт")), "Отчёт 3");
}

TEST_F(WorkdirTest, TheFirstFreeCandidateWins) {
  fs::create_directories(mirtel_dir() / "Отчёт 2");
  EXPECT_EQ(created(call("Отчёт")), "Отчёт");
}

TEST_F(WorkdirTest, FilesAndLinksToSomethingTakeAName) {
  fs::create_directories(mirtel_dir());
  std::ofstream(mirtel_dir() / "Plan") << "a file";
  // The link points at an existing directory, so it counts as taken even though it leads out of
  // Mirtel.
  fs::create_directory_symlink(home_.path(), mirtel_dir() / "Plan 2");
  EXPECT_EQ(created(call("Plan")), "Plan 3");
}

TEST_F(WorkdirTest, DanglingLinkIsChosenAndFailsWithTheSystemText) {
  fs::create_directories(mirtel_dir());
  // A dangling link counts as free when checked but blocks the creation, which fails with EEXIST
  // and registers nothing.
  fs::create_symlink(home_.path() / "nowhere", mirtel_dir() / "Plan");
  const CommandResult result = call("Plan");
  ASSERT_EQ(result.kind(), CommandResult::Kind::failure);
  EXPECT_EQ(result.text(), system_error_text(EEXIST));
  EXPECT_TRUE(folders_.registry.empty());
}

TEST_F(WorkdirTest, TwoCallsWithOneNameGiveTwoFolders) {
  const CommandResult first = call("Задача");
  const CommandResult second = call("Задача");
  EXPECT_EQ(created(first), "Задача");
  EXPECT_EQ(created(second), "Задача 2");
  EXPECT_NE(nlohmann::json::parse(first.text())["id"], nlohmann::json::parse(second.text())["id"]);
}

TEST_F(WorkdirTest, LongNameKeepsSixtyCharactersAndIsNumberedAfterThem) {
  const std::string sixty = repeat("я", 60);
  EXPECT_EQ(created(call(repeat("я", 70))), sixty);
  // The number is appended after the cut, so the second name has 62 characters.
  EXPECT_EQ(created(call(repeat("я", 70))), sixty + " 2");
}

TEST_F(WorkdirTest, AllCandidatesTakenCreatesNothing) {
  fs::create_directories(mirtel_dir() / "Full");
  // With every candidate up to 999 taken the search stops and no 1000th is tried.
  for (int n = 2; n <= 999; ++n) fs::create_directory(mirtel_dir() / ("Full " + std::to_string(n)));
  const CommandResult result = call("Full");
  ASSERT_EQ(result.kind(), CommandResult::Kind::failure);
  EXPECT_EQ(result.text(), "слишком много папок с таким названием");
  EXPECT_FALSE(fs::exists(mirtel_dir() / "Full 1000"));
  EXPECT_TRUE(folders_.registry.empty());
}

TEST_F(WorkdirTest, WithoutADownloadFolderUsesDownloadsInHome) {
  // With downloads cleared, the folder falls back to Downloads in home.
  app_.downloads.clear();
  const CommandResult result = call("x");
  ASSERT_OK(result);
  EXPECT_TRUE(fs::is_directory(home_.path() / "Downloads" / "Mirtel" / "x"));
}

TEST_F(WorkdirTest, WithoutDownloadFolderOrHomeTheAnswerIsUnknownPath) {
  FakeApp homeless("");
  const CommandResult result = agent_workdir(homeless, folders_, key, "x");
  ASSERT_EQ(result.kind(), CommandResult::Kind::failure);
  EXPECT_EQ(result.text(), "unknown path");
}

TEST_F(WorkdirTest, WrongKeyIsForbiddenAndCreatesNothing) {
  const CommandResult result = agent_workdir(app_, folders_, "0123456789abcdef0123456789abcdeF", "x");
  ASSERT_EQ(result.kind(), CommandResult::Kind::failure);
  EXPECT_EQ(result.text(), "forbidden");
  // The download folder is not even created when the key is refused.
  EXPECT_FALSE(fs::exists(app_.downloads));
}

TEST_F(WorkdirTest, UncreatableFolderFailsWithTheSystemText) {
  // A file where the download folder should be makes directory creation fail with ENOTDIR.
  std::ofstream(home_.path() / "Загрузки") << "a file where the folder should be";
  const CommandResult result = call("x");
  ASSERT_EQ(result.kind(), CommandResult::Kind::failure);
  EXPECT_EQ(result.text(), system_error_text(ENOTDIR));
}

}  // namespace
}  // namespace mirtel
