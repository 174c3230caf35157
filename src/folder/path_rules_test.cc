#include "folder/path_rules.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fake_app.h"

namespace mirtel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(SplitRelPath, RefusesBadComponents) {
  const char* bad[] = {
      "",        "/a",       "a/",          "a//b",  "./a",   "a/../b", "..",
      "CON",     "con.txt",  "Lpt9.log",    "nul.tmp.txt",   "aux.",  "src/COM1.c",
      "a:b",     "a\\b",     "a\tb",        "dir/\x01x",
  };
  for (const char* path : bad) {
    auto split = split_rel_path(path);
    ASSERT_FALSE(split) << "'" << path << "'";
    EXPECT_EQ(split.error(), "bad path") << "'" << path << "'";
  }
}

TEST(SplitRelPath, KeepsGoodComponents) {
  struct Case {
    const char* path;
    std::vector<std::string> components;
  };
  const Case cases[] = {
      {"...", {"..."}},
      {".hidden", {".hidden"}},
      {"com0", {"com0"}},
      {"conx", {"conx"}},
      {"console.log", {"console.log"}},
      {"a\x7f" "b", {"a\x7f" "b"}},
      {"src/main.rs", {"src", "main.rs"}},
      {"папка/Файл.txt", {"папка", "Файл.txt"}},
      // A Cyrillic "с" only looks like "c": no reserved name.
      {"\xD1\x81on", {"\xD1\x81on"}},
  };
  for (const Case& c : cases) {
    auto split = split_rel_path(c.path);
    ASSERT_TRUE(split) << "'" << c.path << "': " << split.error();
    EXPECT_EQ(*split, c.components) << c.path;
  }
}

TEST(SecretFile, FollowsPatternsCaseInsensitively) {
  struct Case {
    const char* name;
    bool secret;
  };
  const Case cases[] = {
      {".env", true},
      {".env.local", true},
      {".ENV.production", true},
      {"id_ed25519.pub", true},
      {"server.KEY", true},
      {"credentials", true},
      {"credentials.json", true},
      {"service-account-prod.json", true},
      {"my-firebase-adminsdk-x1.json", true},
      {"сертификат.PEM", true},
      // KELVIN SIGN folds to "k" under simple case folding.
      {"server.\xE2\x84\xAA" "EY", true},
      // LATIN SMALL LETTER LONG S folds to "s".
      {"\xC5\xBF" "ervice_account.json", true},
      // Dotted capital I folds to "i" only under Turkic rules, which are not applied.
      {"\xC4\xB0" "D_RSA", false},
      {"ID_RSA", true},
      {".env.example", false},
      {".Env.Sample", false},
      {".envrc", false},
      {"my-service-account.json", false},
      {"notes.txt", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_secret_file(c.name), c.secret) << c.name;
}

TEST(WriteAllowed, AppliesListsAndPatterns) {
  struct Case {
    std::vector<std::string> components;
    bool allowed;
  };
  const Case cases[] = {
      {{"src", "app.ts"}, true},
      {{"dist"}, true},
      {{".aws"}, true},
      {{".gitignore"}, true},
      {{"x.js"}, true},
      {{"x.jsx"}, true},
      {{"x.mjs"}, true},
      {{"x.cjs"}, true},
      {{"Secrets", "a.txt"}, true},
      {{"документы", "отчёт.md"}, true},
      {{"node_modules", "x.js"}, false},
      {{"src", "secrets", "a.txt"}, false},
      {{".ssh"}, false},
      {{".gitconfig"}, false},
      {{".envrc"}, false},
      {{"run.command"}, false},
      {{"setup.EXE"}, false},
      {{"x.jse"}, false},
      {{"a", ".git", "HEAD"}, false},
      {{".env"}, false},
      {{"Desktop.INI"}, false},
      {{"build", "out.txt"}, false},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& part : c.components) joined += "/" + part;
    EXPECT_EQ(is_write_allowed(c.components), c.allowed) << joined;
  }
}

class ResolveInRoot : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path root_ = fs::canonical(dir_.path());

  void touch(const fs::path& rel) { std::ofstream(root_ / rel) << "x"; }
  std::string resolve(std::vector<std::string> components, bool create) {
    auto path = resolve_in_root(root_, components, create);
    return path ? path->string() : "error: " + path.error();
  }
};

TEST_F(ResolveInRoot, AcceptsPlainPaths) {
  fs::create_directory(root_ / "a");
  EXPECT_EQ(resolve({"a", "b.txt"}, false), (root_ / "a/b.txt").string());
  touch("a/b.txt");
  EXPECT_EQ(resolve({"a", "b.txt"}, false), (root_ / "a/b.txt").string());
}

TEST_F(ResolveInRoot, RefusesSymbolicLinksAnywhere) {
  fs::create_directory(root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "a");
  EXPECT_EQ(resolve({"a", "b.txt"}, false), "error: symlink");
  EXPECT_EQ(resolve({"a", "b.txt"}, true), "error: symlink");

  touch("real/target.txt");
  fs::create_symlink(root_ / "real/target.txt", root_ / "real/b.txt");
  EXPECT_EQ(resolve({"real", "b.txt"}, false), "error: symlink");
  // A dangling link counts as a link too.
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  EXPECT_EQ(resolve({"dangling"}, true), "error: symlink");
}

TEST_F(ResolveInRoot, DirectoryComponentMustBeDirectory) {
  touch("a");
  EXPECT_EQ(resolve({"a", "b.txt"}, false), "error: not a dir");
  EXPECT_EQ(resolve({"a", "b.txt"}, true), "error: not a dir");
  EXPECT_EQ(resolve({"missing", "b.txt"}, false), "error: not a dir");
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

TEST_F(ResolveInRoot, CreatesMissingDirectoriesButNotTheFile) {
  EXPECT_EQ(resolve({"a", "b", "c.txt"}, true), (root_ / "a/b/c.txt").string());
  EXPECT_TRUE(fs::is_directory(root_ / "a/b"));
  EXPECT_FALSE(fs::exists(root_ / "a/b/c.txt"));
}

TEST_F(ResolveInRoot, ReportsFailedCreationWithSystemText) {
  const std::string long_name(300, 'x');
  EXPECT_EQ(resolve({"a", long_name, "c.txt"}, true), "error: File name too long (os error 36)");
  // Directories made before the failure stay.
  EXPECT_TRUE(fs::is_directory(root_ / "a"));
}

TEST(ResolveInFileSystemRoot, JoinsWithoutDoubleSlash) {
  auto path = resolve_in_root("/", {"tmp", "x"}, false);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(path->string(), "/tmp/x");
}

}  // namespace
}  // namespace mirtel
