/*
 * Tests the path rules: component splitting, secret-name and write patterns, and resolution
 * beneath a fresh canonical temporary root. directory_of names the directory a handle points at by
 * matching device and inode against a walk of the tree, so results read as relative paths.
 */
#include "folder/path_rules.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

#include "expect_ok.h"
#include "fake_app.h"

namespace mirtel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(SplitRelPath, RefusesBadComponents) {
  // Each entry breaks one rule: empty, leading or trailing slash, double slash, a dot component, a
  // reserved device name in any case or with any extension (even deeper in the path), a colon, a
  // backslash, a tab, or another control byte.
  const char* bad[] = {
      "",         "/a",          "a/",   "a//b",       "./a", "a/../b", "..",   "CON",       "con.txt",
      "Lpt9.log", "nul.tmp.txt", "aux.", "src/COM1.c", "a:b", "a\\b",   "a\tb", "dir/\x01x",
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
  // Each of these comes close to a rule without breaking it: three dots, a dotfile, com0 (only
  // digits 1 to 9 are reserved), longer words beginning with "con", DEL (0x7F is not below 0x20),
  // and non-ASCII names.
  const Case cases[] = {
      {"...", {"..."}},
      {".hidden", {".hidden"}},
      {"com0", {"com0"}},
      {"conx", {"conx"}},
      {"console.log", {"console.log"}},
      {"a\x7f"
       "b",
       {"a\x7f"
        "b"}},
      {"src/main.rs", {"src", "main.rs"}},
      {"папка/Файл.txt", {"папка", "Файл.txt"}},
      // A Cyrillic "с" only looks like "c": no reserved name.
      {"\xD1\x81on", {"\xD1\x81on"}},
  };
  for (const Case& c : cases) {
    auto split = split_rel_path(c.path);
    ASSERT_OK(split) << "'" << c.path << "': ";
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
      {"server.\xE2\x84\xAA"
       "EY",
       true},
      // LATIN SMALL LETTER LONG S folds to "s".
      {"\xC5\xBF"
       "ervice_account.json",
       true},
      // Dotted capital I folds to "i" only under Turkic rules, which are not applied.
      {"\xC4\xB0"
       "D_RSA",
       false},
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
  // {"dist"} and {".aws"} pass because the generated and credential lists apply only to
  // directories. "Secrets" passes because the lists compare case-sensitively.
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
    // The joined path is used only to name the failing case.
    for (const auto& part : c.components) joined += "/" + part;
    EXPECT_EQ(is_write_allowed(c.components), c.allowed) << joined;
  }
}

// The directory open at fd, relative to top ("." for top itself), found by its identity.
std::string directory_of(int fd, const fs::path& top) {
  // Identity is the device and inode pair, so the handle is matched whatever path opened it.
  struct stat want, st;
  if (::fstat(fd, &want) != 0) return "no handle";
  auto same = [&](const fs::path& p) {
    return ::stat(p.c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino;
  };
  if (same(top)) return ".";
  // This walks every directory under top; "elsewhere" means the handle points outside the tree.
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    if (entry.is_directory() && same(entry.path())) return fs::relative(entry.path(), top).string();
  }
  return "elsewhere";
}

class ResolveInRoot : public ::testing::Test {
 protected:
  TempDir dir_;
  // The root is made canonical before the handle is opened, since resolve_in_root expects a
  // folder's canonical directory.
  fs::path root_ = fs::canonical(dir_.path());
  UniqueFd root_dir_ = open_folder_root(root_);

  void touch(const fs::path& rel) { std::ofstream(root_ / rel) << "x"; }
  // The directory the path led to and whether its last component is there, or the failure.
  std::string resolve(std::vector<std::string> components, bool create) {
    // This uses the default window of one open handle.
    auto path = resolve_in_root(root_dir_.get(), components, create);
    if (!path) return "error: " + path.error();
    // For example, resolving a/b.txt when only "a" exists gives "a lacks it".
    return directory_of(path->dirs.top(), root_) + (path->last ? " holds it" : " lacks it");
  }
};

TEST_F(ResolveInRoot, AcceptsPlainPaths) {
  fs::create_directory(root_ / "a");
  EXPECT_EQ(resolve({"a", "b.txt"}, false), "a lacks it");
  touch("a/b.txt");
  EXPECT_EQ(resolve({"a", "b.txt"}, false), "a holds it");
  touch("top.txt");
  EXPECT_EQ(resolve({"top.txt"}, false), ". holds it");
}

TEST_F(ResolveInRoot, RefusesSymbolicLinksAnywhere) {
  fs::create_directory(root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "a");
  // With or without create the result is the same, because the link is refused before any
  // directory would be made.
  EXPECT_EQ(resolve({"a", "b.txt"}, false), "error: symlink");
  EXPECT_EQ(resolve({"a", "b.txt"}, true), "error: symlink");

  touch("real/target.txt");
  fs::create_symlink(root_ / "real/target.txt", root_ / "real/b.txt");
  // A link as the last component is refused even though its target is a regular file inside the
  // folder.
  EXPECT_EQ(resolve({"real", "b.txt"}, false), "error: symlink");
  // A dangling link counts as a link too.
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  // A dangling last component is still seen as a link, since the look does not follow it.
  EXPECT_EQ(resolve({"dangling"}, true), "error: symlink");
  // As a directory component the dangling link fails to open, and fstatat reports it as a link
  // before creation is tried.
  EXPECT_EQ(resolve({"dangling", "x"}, true), "error: symlink");
}

TEST_F(ResolveInRoot, DirectoryComponentMustBeDirectory) {
  touch("a");
  // A regular file where a directory is expected gives "not a dir" whether or not creation is
  // allowed.
  EXPECT_EQ(resolve({"a", "b.txt"}, false), "error: not a dir");
  EXPECT_EQ(resolve({"a", "b.txt"}, true), "error: not a dir");
  EXPECT_EQ(resolve({"missing", "b.txt"}, false), "error: not a dir");
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

TEST_F(ResolveInRoot, CreatesMissingDirectoriesButNotTheFile) {
  // Both levels are made one at a time; the chain ends at a/b, and c.txt itself is never created.
  EXPECT_EQ(resolve({"a", "b", "c.txt"}, true), "a/b lacks it");
  EXPECT_TRUE(fs::is_directory(root_ / "a/b"));
  EXPECT_FALSE(fs::exists(root_ / "a/b/c.txt"));
}

TEST_F(ResolveInRoot, ReportsFailedCreationWithSystemText) {
  const std::string long_name(300, 'x');
  // A 300-byte name is longer than the usual 255-byte limit, so mkdirat fails and its errno comes
  // back as system error text.
  EXPECT_EQ(resolve({"a", long_name, "c.txt"}, true), "error: File name too long (os error 36)");
  // Directories made before the failure stay.
  EXPECT_TRUE(fs::is_directory(root_ / "a"));
}

TEST_F(ResolveInRoot, HandlesLetGoAreOpenedAgainOnTheWayUp) {
  const std::vector<std::string> components = {"a", "b", "c", "d", "e", "f.txt"};
  // With a window of 2 over five directories, popping back to the root must reopen handles that
  // were released. Each top is checked against the path expected at that depth.
  auto path = resolve_in_root(root_dir_.get(), components, true, 2);
  ASSERT_OK(path);
  DirChain& dirs = path->dirs;
  // The loop pops from a/b/c/d/e down to the root itself, and depth 0 stops the popping.
  for (const char* expected : {"a/b/c/d/e", "a/b/c/d", "a/b/c", "a/b", "a", "."}) {
    EXPECT_EQ(directory_of(dirs.top(), root_), expected);
    if (dirs.depth() > 0) dirs.pop();
  }
}

TEST(ResolveInFileSystemRoot, ResolvesBeneathIt) {
  UniqueFd root = open_folder_root("/");
  // The file-system root works as a folder root. With create off and x possibly missing, the chain
  // still ends at /tmp itself.
  auto path = resolve_in_root(root.get(), {"tmp", "x"}, false);
  ASSERT_OK(path);
  EXPECT_EQ(directory_of(path->dirs.top(), "/tmp"), ".");
}

}  // namespace
}  // namespace mirtel
