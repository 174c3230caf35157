/*
 * Tests ensure_tool_from against a ServiceMock that serves a tools manifest and archives, with a
 * FakeApp rooted in a temporary home so the package lands in dir_ under bin_. Each test publishes
 * an archive, runs the coroutine to completion through run_task, then checks the files under dir_,
 * the ".ok" marker and the paths the mock was asked for. The marker is the pivot: when it is
 * present the call returns without any request, so every failure path is checked to leave it
 * absent and a later call downloads again.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "agent/install.h"
#include "agent/install_from.h"
#include "fake_app.h"
#include "read_file.h"
#include "service_mock/archive_builder.h"
#include "service_mock/run_task.h"
#include "service_mock/service_mock.h"

namespace mirtel {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::ServiceMock;
using testing::TarEntry;
using testing::TempDir;
using testing::read_file;

// The unrelated first entry and the extra "size" field show that only the entry under key is read
// and unknown fields are ignored.
std::string tools_manifest(const std::string& key, const std::string& file, const std::string& sha256) {
  return R"({"other-linux-x64":{"file":"x","sha256":"y"},")" + key + R"(":{"file":")" + file +
         R"(","sha256":")" + sha256 + R"(","size":12}})";
}

// Lets no file grow past bytes while it lives (writes beyond fail with EFBIG).
class FileSizeLimit {
 public:
  // Ignoring SIGXFSZ makes an oversize write fail with EFBIG instead of ending the test process;
  // the old limit and handler are kept for the destructor to restore.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit low = old_;
    low.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &low);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

// The unsigned char cast keeps std::toupper defined for bytes above 127; the hex digests this is
// applied to only change their letters a to f.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class EnsureToolTest : public ::testing::Test {
 protected:
  // run_task drives the coroutine on app_ until it finishes and hands back its result.
  std::optional<fs::path> ensure(const std::string& tool) {
    return testing::run_task(app_, ensure_tool_from(app_, mock_.base(), tool));
  }
  // Publishes archive as the ffmpeg package under file.
  void publish(const std::string& file, const std::string& archive) {
    // The key is the tool plus "-linux-x64", so these tests expect platform_key to be "linux-x64";
    // the digest always matches the published bytes, so any failure comes from the archive itself.
    mock_.set("/dl/tools/manifest.json",
              tools_manifest("ffmpeg-linux-x64", file, testing::sha256_of(archive)));
    mock_.set("/dl/tools/" + file, archive);
  }

  TempDir home_;
  FakeApp app_{home_.path()};
  // Where FakeApp's bin directory is expected to be; dir_ is the tool's own folder under it.
  fs::path bin_ = home_.path() / ".local/share/ru.mirtel.app/bin";
  fs::path dir_ = bin_ / "ffmpeg";
  ServiceMock mock_;
};

TEST_F(EnsureToolTest, UnpacksATarPackageAndMarksIt) {
  const std::string archive = testing::tar_gz({
      {.path = "ffmpeg", .content = "#!/bin/sh\necho ffmpeg\n", .mode = 0755},
      {.path = "lib/data.bin", .content = "data"},
  });
  publish("ffmpeg-linux-x64.tar.gz", archive);
  fs::create_directories(dir_);
  // A leftover from an earlier attempt must not survive a fresh installation.
  std::ofstream(dir_ / "stale") << "from an earlier attempt";

  auto dir = ensure("ffmpeg");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, dir_);
  EXPECT_EQ(read_file(dir_ / "ffmpeg"), "#!/bin/sh\necho ffmpeg\n");
  EXPECT_EQ(fs::status(dir_ / "ffmpeg").permissions() & fs::perms::mask, fs::perms(0755));
  EXPECT_EQ(read_file(dir_ / "lib/data.bin"), "data");
  EXPECT_FALSE(fs::exists(dir_ / "stale")) << "the directory is emptied first";
  EXPECT_EQ(read_file(dir_ / ".ok"), testing::sha256_of(archive));
  // Exactly two requests, the manifest first: no retry and no extra fetch.
  EXPECT_EQ(mock_.requests(),
            (std::vector<std::string>{"/dl/tools/manifest.json", "/dl/tools/ffmpeg-linux-x64.tar.gz"}));
}

TEST_F(EnsureToolTest, MarkerAloneKeepsThePackageWithoutARequest) {
  fs::create_directories(dir_);
  // Only the marker's existence matters, not its content, so no request is made at all.
  std::ofstream(dir_ / ".ok") << "anything";
  auto dir = ensure("ffmpeg");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, dir_);
  EXPECT_TRUE(mock_.requests().empty());
}

TEST_F(EnsureToolTest, ManifestProblemsGiveNothingAndTouchNoFiles) {
  const std::string archive = testing::tar_gz({{.path = "ffmpeg", .content = "x"}});
  const std::string sha = testing::sha256_of(archive);
  struct Case {
    std::string name;
    std::string manifest;  // empty: none (404)
  };
  // Every case fails before the old directory is removed, which is why "partial" must survive;
  // f.tar.gz is served each time, so only the manifest decides. The upper-case digest fails
  // because it is compared as exact text.
  const std::vector<Case> cases = {
      {"no manifest", ""},
      {"not json", "{"},
      {"nested instead of flat", R"({"ffmpeg":{"linux-x64":{"file":"f.tar.gz","sha256":")" + sha + R"("}}})"},
      {"other platform only", tools_manifest("ffmpeg-darwin-x64", "f.tar.gz", sha)},
      {"no sha256", R"({"ffmpeg-linux-x64":{"file":"f.tar.gz"}})"},
      {"file not a text", R"({"ffmpeg-linux-x64":{"file":["f.tar.gz"],"sha256":")" + sha + R"("}})"},
      {"sha256 in upper case", tools_manifest("ffmpeg-linux-x64", "f.tar.gz", upper(sha))},
      {"sha256 of something else", tools_manifest("ffmpeg-linux-x64", "f.tar.gz", testing::sha256_of("x"))},
      {"archive missing", tools_manifest("ffmpeg-linux-x64", "missing.tar.gz", sha)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    FakeApp app(home.path());
    const fs::path dir = home.path() / ".local/share/ru.mirtel.app/bin/ffmpeg";
    fs::create_directories(dir);
    std::ofstream(dir / "partial") << "left as it was";
    ServiceMock mock;
    // An empty manifest text means nothing is set, so the mock answers that path as missing.
    if (!c.manifest.empty()) mock.set("/dl/tools/manifest.json", c.manifest);
    mock.set("/dl/tools/f.tar.gz", archive);
    EXPECT_FALSE(testing::run_task(app, ensure_tool_from(app, mock.base(), "ffmpeg")));
    EXPECT_EQ(read_file(dir / "partial"), "left as it was");
    EXPECT_FALSE(fs::exists(dir / ".ok"));
  }
}

TEST_F(EnsureToolTest, BrokenArchiveLeavesNoMarker) {
  // The digest matches these bytes, so the failure comes from unpacking, after the directory was
  // already emptied and recreated.
  publish("ffmpeg.tar.gz", "not gzip at all");
  EXPECT_FALSE(ensure("ffmpeg"));
  EXPECT_FALSE(fs::exists(dir_ / ".ok"));
}

// The archive's tar ends before its gzip stream does; a damaged trailer, or bytes after it,
// still make the package not installed.
TEST_F(EnsureToolTest, DamagedGzipTrailerLeavesNoMarker) {
  const std::string archive = testing::tar_gz({{.path = "ffmpeg", .content = "#!/bin/sh\n", .mode = 0755}});
  // Flips the lowest bit of the byte from_end bytes before the end; a gzip stream ends with a
  // four-byte CRC-32 and then a four-byte length, so 8 hits the CRC and 4 hits the length.
  const auto flipped = [&](std::size_t from_end) {
    std::string s = archive;
    s[s.size() - from_end] = static_cast<char>(s[s.size() - from_end] ^ 1);
    return s;
  };
  const std::pair<std::string, std::string> cases[] = {
      {"damaged CRC", flipped(8)},
      {"wrong length", flipped(4)},
      {"trailing garbage", archive + "garbage"},
  };
  for (const auto& [name, damaged] : cases) {
    SCOPED_TRACE(name);
    publish("ffmpeg.tar.gz", damaged);
    EXPECT_FALSE(ensure("ffmpeg"));
    EXPECT_FALSE(fs::exists(dir_ / ".ok"));
  }
  // The undamaged archive still installs, so the failures above come from the damage alone and a
  // failed attempt does not block the next one.
  publish("ffmpeg.tar.gz", archive);
  EXPECT_TRUE(ensure("ffmpeg"));
}

TEST_F(EnsureToolTest, HostileArchiveEntriesStayInside) {
  const fs::path outside = home_.path() / "outside";
  fs::create_directories(outside);
  // Parent-directory and absolute paths must not write outside dir_; "/abs" lands as dir_/abs, and
  // the extra high bits of 06755 are dropped, leaving 0755.
  publish("ffmpeg.tar.gz", testing::tar_gz({{.path = "../../outside/escaped", .content = "bad"},
                                            {.path = "/abs", .content = "rooted"},
                                            {.path = "ffmpeg", .content = "ok", .mode = 06755}}));
  auto dir = ensure("ffmpeg");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(read_file(dir_ / "abs"), "rooted");
  EXPECT_EQ(fs::status(dir_ / "ffmpeg").permissions() & fs::perms::mask, fs::perms(0755));
}

TEST_F(EnsureToolTest, LinkLeadingOutFailsTheInstallation) {
  const fs::path outside = home_.path() / "outside";
  fs::create_directories(outside);
  // Writing "out/planted" through the link must fail the whole call rather than be skipped.
  publish("ffmpeg.tar.gz",
          testing::tar_gz({{.path = "out", .kind = TarEntry::Kind::symlink, .link = outside.string()},
                           {.path = "out/planted", .content = "bad"}}));
  EXPECT_FALSE(ensure("ffmpeg"));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(dir_ / ".ok"));
}

TEST_F(EnsureToolTest, UnwritableMarkerGivesNothingAndTheNextCallInstallsAgain) {
  // Only directories and empty files: with no file allowed to grow, the package unpacks and
  // the marker's 64 characters cannot be written.
  publish("ffmpeg.tar.gz", testing::tar_gz({{.path = "bin", .kind = TarEntry::Kind::directory, .mode = 0755},
                                            {.path = "bin/ffmpeg", .content = "", .mode = 0755}}));
  {
    // With RLIMIT_FSIZE at 0, directories and empty files can still be made but the marker's
    // digest cannot; the limit ends with the block, so the next call runs normally.
    FileSizeLimit no_growth(0);
    EXPECT_FALSE(ensure("ffmpeg"));
  }
  EXPECT_TRUE(fs::exists(dir_ / "bin/ffmpeg"));
  EXPECT_FALSE(fs::exists(dir_ / ".ok"));
  EXPECT_TRUE(ensure("ffmpeg"));
  // Two requests per attempt: the failed call and the successful one each fetched the manifest and
  // the archive.
  EXPECT_EQ(mock_.requests().size(), 4u);
}

// The marker is the installation's own: whatever a package carries at ".ok" never makes it.
TEST_F(EnsureToolTest, PackageEntriesNeverMakeOrReplaceTheMarker) {
  const fs::path outside = home_.path() / "outside";
  fs::create_directories(outside);
  // A link that leads out, and a file written through it: the unpacking fails there.
  const TarEntry leads_out = {.path = "out", .kind = TarEntry::Kind::symlink, .link = outside.string()};
  const TarEntry through_it = {.path = "out/planted", .content = "bad"};
  const TarEntry program = {.path = "ffmpeg", .content = "x"};
  // A marker link to a missing target; the checks below use symlink_status so that the link itself
  // is seen.
  const TarEntry link = {.path = ".ok", .kind = TarEntry::Kind::symlink, .link = "nowhere"};
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
    bool installs;
  };
  const std::vector<Case> cases = {
      {"marker file, then a failure", {{.path = ".ok", .content = "forged"}, leads_out, through_it}, false},
      {"marker spelt another way, then a failure",
       {{.path = "./.ok", .content = "f"}, leads_out, through_it},
       false},
      {"marker directory, then a failure", {{.path = ".ok/x", .content = "f"}, leads_out, through_it}, false},
      {"marker file, then success", {{.path = ".ok", .content = "forged"}, program}, true},
      {"marker link, then success", {link, program}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting each case without the directory keeps one case's marker from short-circuiting the
    // next.
    fs::remove_all(dir_);
    const std::size_t requests_before = mock_.requests().size();
    const std::string archive = testing::tar_gz(c.entries);
    publish("ffmpeg.tar.gz", archive);
    EXPECT_EQ(ensure("ffmpeg").has_value(), c.installs);
    if (c.installs) {
      // A link at ".ok" fails this check even when its target is a regular file; the content must
      // be the digest the installer writes.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / ".ok")));
      EXPECT_EQ(read_file(dir_ / ".ok"), testing::sha256_of(archive));
    } else {
      // symlink_status also catches a dangling link, which a plain exists check would miss.
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / ".ok")));
      // Four more requests since the case began, two per call, prove the failed call left nothing
      // that counts as installed.
      ensure("ffmpeg");  // not installed: fetched again
      EXPECT_EQ(mock_.requests().size(), requests_before + 4);
    }
  }
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(EnsureToolTest, SelfExtractingArchiveNeverMakesOrReplacesTheMarker) {
  // Exit code 1 runs first; its failure must leave no marker, so the second round downloads and
  // runs the script again.
  for (int exit_code : {1, 0}) {
    SCOPED_TRACE(exit_code);
    // Whatever the script leaves at the marker path, the installer's own write sets the marker
    // after success and its removal leaves none after failure.
    const std::string script = testing::self_extracting_script(exit_code, "forged");
    publish("ffmpeg.7z.exe", script);
    EXPECT_EQ(ensure("ffmpeg").has_value(), exit_code == 0);
    if (exit_code == 0) {
      EXPECT_EQ(read_file(dir_ / ".ok"), testing::sha256_of(script));
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / ".ok")));
    }
  }
}

TEST_F(EnsureToolTest, SelfExtractingArchiveRunsWithOutputDirectoryAndYes) {
  const std::string script = testing::self_extracting_script(0);
  publish("ffmpeg-linux-x64.7z.exe", script);
  auto dir = ensure("ffmpeg");
  ASSERT_TRUE(dir);
  EXPECT_EQ(read_file(dir_ / "bin/tool"), "tool");
  // The script records its arguments one per line in "args": "-o" joined with the target
  // directory, then "-y".
  EXPECT_EQ(read_file(dir_ / "args"), "-o" + dir_.string() + "\n-y\n");
  EXPECT_EQ(read_file(dir_ / ".ok"), testing::sha256_of(script));
  // The program copy in bin is deleted after the run.
  EXPECT_FALSE(fs::exists(bin_ / "ffmpeg-linux-x64.7z.exe"));
}

TEST_F(EnsureToolTest, FailingSelfExtractingArchiveIsDeletedAndLeavesNoMarker) {
  publish("ffmpeg.7z.exe", testing::self_extracting_script(1));
  EXPECT_FALSE(ensure("ffmpeg"));
  EXPECT_TRUE(fs::exists(dir_ / "args")) << "the program ran";
  // The copy is deleted even though the program failed.
  EXPECT_FALSE(fs::exists(bin_ / "ffmpeg.7z.exe"));
  EXPECT_FALSE(fs::exists(dir_ / ".ok"));
}

TEST_F(EnsureToolTest, SelfExtractingArchiveNameWithASlashIsNeitherWrittenNorRun) {
  const std::string script = testing::self_extracting_script(0);
  // A file name with a slash fails plain_file_name, so nothing is written under bin_ and no
  // program runs, although dir_ itself was already recreated by then.
  mock_.set("/dl/tools/manifest.json",
            tools_manifest("ffmpeg-linux-x64", "sub/ffmpeg.7z.exe", testing::sha256_of(script)));
  mock_.set("/dl/tools/sub/ffmpeg.7z.exe", script);
  EXPECT_FALSE(ensure("ffmpeg"));
  EXPECT_FALSE(fs::exists(dir_ / "args"));
  EXPECT_FALSE(fs::exists(bin_ / "sub"));
}

TEST_F(EnsureToolTest, UnknownDataDirectoryGivesNothing) {
  // With an empty home path no bin directory can be found, so the call gives nothing before any
  // request.
  FakeApp nowhere("");
  EXPECT_FALSE(testing::run_task(nowhere, ensure_tool_from(nowhere, mock_.base(), "fonts")));
  EXPECT_TRUE(mock_.requests().empty());
}

}  // namespace
}  // namespace mirtel
