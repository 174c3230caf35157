/*
 * Tests ensure_bridge_from against a ServiceMock that serves the announced version, the manifest
 * and the gzip-packed program, with a FakeApp whose home is a temporary directory. Each test
 * arranges the bin directory, sets or leaves out service paths, runs the coroutine to its end with
 * run_task, then checks the returned path or failure text, the files left in bin and, where it
 * matters, the exact requests the mock saw. Failure cases also check that an older program and its
 * version file stay as they were and that no "mirtel.part" is left. The size-bound test runs in a
 * child process so that its memory growth is measured apart from the test runner.
 */
#include <sys/resource.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "agent/install.h"
#include "agent/install_from.h"
#include "expect_ok.h"
#include "fake_app.h"
#include "read_file.h"
#include "scoped_env.h"
#include "service_mock/archive_builder.h"
#include "service_mock/run_task.h"
#include "service_mock/service_mock.h"

namespace mirtel {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::MockReply;
using testing::ServiceMock;
using testing::TempDir;
using testing::read_file;

// The exact text ensure_bridge_from returns when the unpacked program's SHA-256 differs from the
// manifest's.
constexpr const char* checksum_failure = "mirtel: контрольная сумма не совпала — скачивание отменено";

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Two platforms: the darwin-x64 entry holds "wrong" values, so a test passes only when the
// linux-x64 entry is the one read, and "notes" shows that unknown keys are ignored.
std::string manifest(const std::string& file, const std::string& sha256) {
  return R"({"platforms":{"darwin-x64":{"file":"wrong","sha256":"wrong"},"linux-x64":{"file":")" + file +
         R"(","sha256":")" + sha256 + R"("}},"notes":"ignored"})";
}

// Members are built in declaration order: replacement_ first, then home_ before app_, which is
// made from home_'s path; bin_ is where the code under test puts the program for that home.
class EnsureBridgeTest : public ::testing::Test {
 protected:
  // replacement: the program MIRTEL_BRIDGE_BIN names, or nullptr to leave it unset.
  explicit EnsureBridgeTest(const char* replacement = nullptr)
      : replacement_("MIRTEL_BRIDGE_BIN", replacement) {}

  // Announces version with the program published under it.
  void publish(const std::string& version_body, const std::string& version, const std::string& program) {
    // version_body is served as is and may carry whitespace, while version is the trimmed text
    // that the release paths are built from.
    mock_.set("/cli/latest", version_body);
    // The checksum is of the unpacked program, since ensure_bridge_from hashes what the gzip
    // unpacks to, not the download.
    mock_.set("/cli/" + version + "/manifest.json",
              manifest("mirtel-linux-x64.gz", testing::sha256_of(program)));
    mock_.set("/cli/" + version + "/mirtel-linux-x64.gz", testing::gzip(program));
  }
  // An installed program at version 1.0.0, older than every version the tests announce.
  void install_old() {
    fs::create_directories(bin_);
    write(bin_ / "mirtel", "old program");
    write(bin_ / "mirtel.version", "1.0.0");
  }
  Outcome<fs::path> ensure(const std::string& base) {
    return testing::run_task(app_, ensure_bridge_from(app_, base));
  }
  Outcome<fs::path> ensure() { return ensure(mock_.base()); }
  // The mock is destroyed on return, so its base names a server that no longer answers and a
  // request to it fails at the network.
  std::string dead_base() {
    ServiceMock gone;
    return gone.base();
  }
  void expect_old_untouched() {
    EXPECT_EQ(read_file(bin_ / "mirtel"), "old program");
    EXPECT_EQ(read_file(bin_ / "mirtel.version"), "1.0.0");
    EXPECT_FALSE(fs::exists(bin_ / "mirtel.part"));
  }

  // Set before the application's threads start: they read the environment.
  testing::ScopedEnv replacement_;
  TempDir home_;
  FakeApp app_{home_.path()};
  fs::path bin_ = home_.path() / ".local/share/ru.mirtel.app/bin";
  ServiceMock mock_;
};

// The replacement names a path that does not exist, showing that it is returned without being
// checked.
class ReplacedBridgeTest : public EnsureBridgeTest {
 protected:
  ReplacedBridgeTest() : EnsureBridgeTest("/nonexistent/bridge") {}
};

// A single 0xFF byte is never valid UTF-8, so the replacement is ignored.
class ReplacedByNonUtf8Test : public EnsureBridgeTest {
 protected:
  ReplacedByNonUtf8Test() : EnsureBridgeTest("/tmp/\xFF") {}
};

TEST_F(EnsureBridgeTest, InstallsTheAnnouncedVersion) {
  // The body "1.4.0\r\n" is trimmed to "1.4.0" for both the release paths and the recorded
  // version.
  publish("1.4.0\r\n", "1.4.0", "#!/bin/sh\necho bridge\n");
  auto path = ensure();
  ASSERT_OK(path);
  EXPECT_EQ(*path, bin_ / "mirtel");
  EXPECT_EQ(read_file(bin_ / "mirtel"), "#!/bin/sh\necho bridge\n");
  EXPECT_EQ(read_file(bin_ / "mirtel.version"), "1.4.0");
  EXPECT_EQ(fs::status(bin_ / "mirtel").permissions() & fs::perms::mask, fs::perms(0755));
  EXPECT_FALSE(fs::exists(bin_ / "mirtel.part"));
  // Exactly three requests, in this order: version, manifest, program.
  EXPECT_EQ(mock_.requests(), (std::vector<std::string>{"/cli/latest", "/cli/1.4.0/manifest.json",
                                                        "/cli/1.4.0/mirtel-linux-x64.gz"}));
}

// The leftover part is longer than the new program; because the part is opened with truncation,
// the installed file holds only "new program" and no trailing 'x' bytes.
TEST_F(EnsureBridgeTest, ReplacesAnOlderVersionAndATruncatesLeftoverPart) {
  install_old();
  write(bin_ / "mirtel.part", std::string(1000, 'x'));
  publish("2.0.0", "2.0.0", "new program");
  auto path = ensure();
  ASSERT_OK(path);
  EXPECT_EQ(read_file(bin_ / "mirtel"), "new program");
  EXPECT_EQ(read_file(bin_ / "mirtel.version"), "2.0.0");
}

TEST_F(EnsureBridgeTest, UpToDateMakesNoFurtherRequest) {
  struct Case {
    const char* version_body;
    const char* version_file;  // nullptr: no file
  };
  // Each case has the program present and trimmed texts that match, so only the version request is
  // made: surrounding whitespace is trimmed on both sides, a blank version equals a missing or
  // empty version file, and Unicode spaces count as whitespace too.
  const Case cases[] = {
      {"1.0.0\n", "1.0.0"},
      {"1.0.0\n", "1.0.0\n"},
      {" 1.0.0", "\t1.0.0\r\n"},
      {"  \n", nullptr},  // blank version, nothing recorded
      {"", ""},
      {"\xC2\xA0"
       "1.0.0\xE3\x80\x80",
       "1.0.0"},  // no-break and ideographic spaces
  };
  for (const Case& c : cases) {
    // Each case gets its own home, application and mock so that requests and files of one case
    // never reach another.
    TempDir home;
    FakeApp app(home.path());
    const fs::path bin = home.path() / ".local/share/ru.mirtel.app/bin";
    fs::create_directories(bin);
    write(bin / "mirtel", "installed");
    if (c.version_file) write(bin / "mirtel.version", c.version_file);
    ServiceMock mock;
    mock.set("/cli/latest", c.version_body);
    auto path = testing::run_task(app, ensure_bridge_from(app, mock.base()));
    ASSERT_OK(path);
    EXPECT_EQ(*path, bin / "mirtel");
    EXPECT_EQ(mock.requests(), std::vector<std::string>{"/cli/latest"}) << c.version_body;
    EXPECT_EQ(read_file(bin / "mirtel"), "installed");
  }
}

// A missing version file reads as empty, which differs from "3.1.0", so a program of unknown
// version is replaced.
TEST_F(EnsureBridgeTest, MissingVersionFileWithAProgramInstallsAgain) {
  fs::create_directories(bin_);
  write(bin_ / "mirtel", "unknown version");
  publish("3.1.0", "3.1.0", "fresh");
  auto path = ensure();
  ASSERT_OK(path);
  EXPECT_EQ(read_file(bin_ / "mirtel"), "fresh");
  EXPECT_EQ(read_file(bin_ / "mirtel.version"), "3.1.0");
}

TEST_F(EnsureBridgeTest, VersionFileThatIsNotUtf8CountsAsEmpty) {
  install_old();
  // The version file starts with the announced "1.0.0" but the trailing 0xFF makes it unreadable
  // as UTF-8, so it counts as empty and the program is installed again.
  write(bin_ / "mirtel.version", "1.0.0\xFF");
  publish("1.0.0", "1.0.0", "reinstalled");
  ASSERT_TRUE(ensure());
  EXPECT_EQ(read_file(bin_ / "mirtel"), "reinstalled");
}

TEST_F(EnsureBridgeTest, FailedVersionRequestFallsBackToAnInstalledProgram) {
  install_old();
  // The dead base fails at the network and mock_, with nothing set, answers 404; either way the
  // installed program is returned untouched.
  for (const std::string& base : {dead_base(), mock_.base()}) {  // unreachable; 404
    auto path = ensure(base);
    ASSERT_OK(path) << base;
    EXPECT_EQ(*path, bin_ / "mirtel");
    expect_old_untouched();
  }
}

TEST_F(EnsureBridgeTest, FailedVersionRequestWithoutAProgramIsTheFailure) {
  auto unreachable = ensure(dead_base());
  ASSERT_FALSE(unreachable);
  // Without a program the failure is returned as is: a network text, or the 404 text with the full
  // URL.
  EXPECT_TRUE(unreachable.error().starts_with("сеть: ")) << unreachable.error();

  auto missing = ensure();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), mock_.base() + "/cli/latest: HTTP 404 Not Found");
}

// Every failure after the version request is returned even with an older program installed,
// and leaves that program and its version file as they were.
TEST_F(EnsureBridgeTest, LaterFailuresAreReturnedAndLeaveTheOldProgram) {
  const std::string program = "new program";
  const std::string sha = testing::sha256_of(program);
  const std::string gz = testing::gzip(program);
  struct Case {
    std::string name;
    std::string manifest;  // empty: no manifest (404)
    std::string file_body;
    bool file_missing = false;
    std::string expected;  // exact text; "{base}" stands for the server; a final "*" for a prefix
  };
  // The same hash in upper case: the comparison is exact, so it is a checksum mismatch, not a
  // match.
  std::string upper_sha = sha;
  for (char& c : upper_sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string release = "/cli/2.0.0/";
  // Each case breaks exactly one step after the version request: the manifest, its platform entry,
  // the download, the gzip stream or the checksum.
  const std::vector<Case> cases = {
      {"manifest missing", "", gz, false, "{base}" + release + "manifest.json: HTTP 404 Not Found"},
      {"manifest not json", "{platforms", gz, false, "[json.exception.parse_error*"},
      {"no file nor sha256", R"({"platforms":{"linux-x64":{}}})", gz, false, "нет файла в манифесте"},
      {"file not a text", R"({"platforms":{"linux-x64":{"file":1,"sha256":")" + sha + R"("}}})", gz, false,
       "нет файла в манифесте"},
      {"only the other platform", R"({"platforms":{"darwin-x64":{"file":"f","sha256":"s"}}})", gz, false,
       "нет файла в манифесте"},
      {"top level array", R"([{"platforms":{}}])", gz, false, "нет файла в манифесте"},
      {"no sha256", R"({"platforms":{"linux-x64":{"file":"f.gz"}}})", gz, false, "нет sha256"},
      {"sha256 not a text", R"({"platforms":{"linux-x64":{"file":"f.gz","sha256":null}}})", gz, false,
       "нет sha256"},
      {"program missing", manifest("f.gz", sha), "", true, "{base}" + release + "f.gz: HTTP 404 Not Found"},
      {"program not gzip", manifest("f.gz", sha), program, false, "not in gzip format"},
      {"program gzip cut short", manifest("f.gz", sha), gz.substr(0, gz.size() / 2), false, "*"},
      {"program without its gzip trailer", manifest("f.gz", sha), gz.substr(0, gz.size() - 8), false,
       "unexpected end of the gzip stream"},
      {"program with a wrong CRC-32", manifest("f.gz", sha),
       gz.substr(0, gz.size() - 8) + std::string(4, '\0') + gz.substr(gz.size() - 4), false,
       "incorrect data check"},
      {"checksum in upper case", manifest("f.gz", upper_sha), gz, false, checksum_failure},
      {"checksum of another program", manifest("f.gz", testing::sha256_of("other")), gz, false,
       checksum_failure},
  };
  // Every case announces 2.0.0 over an installed 1.0.0, so none stops at the up-to-date check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    FakeApp app(home.path());
    const fs::path bin = home.path() / ".local/share/ru.mirtel.app/bin";
    fs::create_directories(bin);
    write(bin / "mirtel", "old program");
    write(bin / "mirtel.version", "1.0.0");
    ServiceMock mock;
    mock.set("/cli/latest", "2.0.0\n");
    if (!c.manifest.empty()) mock.set(release + "manifest.json", c.manifest);
    if (!c.file_missing) mock.set(release + "f.gz", c.file_body);
    auto path = testing::run_task(app, ensure_bridge_from(app, mock.base()));
    ASSERT_FALSE(path);
    std::string expected = c.expected;
    // "{base}" is six characters, replaced with the mock's own base.
    if (expected.starts_with("{base}")) expected = mock.base() + expected.substr(6);
    // A trailing "*" makes the rest a prefix; a lone "*" leaves an empty prefix, so the next check
    // insists on some failure text.
    if (expected.ends_with("*")) {
      expected.pop_back();
      EXPECT_TRUE(path.error().starts_with(expected)) << path.error();
      EXPECT_FALSE(path.error().empty());
    } else {
      EXPECT_EQ(path.error(), expected);
    }
    EXPECT_EQ(read_file(bin / "mirtel"), "old program");
    EXPECT_EQ(read_file(bin / "mirtel.version"), "1.0.0");
    EXPECT_FALSE(fs::exists(bin / "mirtel.part"));
  }
}

// ru_maxrss is the process's peak resident size, in KiB on Linux; being a peak, it never falls, so
// a difference shows the highest point reached in between.
long max_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Runs in a child process: installs from base with an application of its own, and exits with 0
// only when the installation failed with the size failure, wrote nothing and memory stayed small.
[[noreturn]] void install_too_large(const fs::path& home, const std::string& base) {
  // Read before the application is made, so its own memory counts towards the growth as well.
  const long rss_before = max_rss_kib();
  FakeApp app(home);
  auto path = testing::run_task(app, ensure_bridge_from(app, base));
  const long grown_mib = (max_rss_kib() - rss_before) / 1024;
  const fs::path bin = home / ".local/share/ru.mirtel.app/bin";
  // Neither file may exist: the size failure comes from the checking pass, before the part is
  // opened.
  const bool written = fs::exists(bin / "mirtel") || fs::exists(bin / "mirtel.part");
  std::fprintf(stderr, "%s; written %d; memory grew %ld MiB\n", path ? "installed" : path.error().c_str(),
               written, grown_mib);
  std::exit(!path && path.error() == program_too_large_error() && !written && grown_mib < 256 ? 0 : 1);
}

// A small download that unpacks past the bound: gzip members of 64 MiB of zeros, each about
// 64 KiB, one after another. The unpacking stops at the bound, and never holds the program.
TEST_F(EnsureBridgeTest, ProgramUnpackingPastTheBoundIsRefused) {
  // 64 << 20 is 64 MiB of zero bytes, which gzip packs small.
  const std::string member = testing::gzip(std::string(64 << 20, '\0'));
  // One more member than fits in the bound, so the total always passes it: with a bound of 256
  // MiB, 5 members unpack to 320 MiB.
  const std::uint64_t members = max_bridge_program_size / (64 << 20) + 1;
  std::string packed;
  for (std::uint64_t i = 0; i < members; ++i) packed += member;
  mock_.set("/cli/latest", "3.0.0");
  // The size failure comes before any comparison, so the checksum given here is never reached.
  mock_.set("/cli/3.0.0/manifest.json", manifest("mirtel-linux-x64.gz", testing::sha256_of("")));
  mock_.set("/cli/3.0.0/mirtel-linux-x64.gz", packed);
  // Run in a child so that its peak memory is its own and the bound is checked by the exit code.
  EXPECT_EXIT(install_too_large(home_.path(), mock_.base()), ::testing::ExitedWithCode(0), "");
}

TEST_F(EnsureBridgeTest, UnwritablePartFailsWithTheSystemText) {
  install_old();
  // A directory with something inside sits at the part's path, so opening it for writing fails
  // with EISDIR before anything is written.
  fs::create_directories(bin_ / "mirtel.part" / "inside");
  publish("2.0.0", "2.0.0", "new program");
  auto path = ensure();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), system_error_text(EISDIR));
  EXPECT_EQ(read_file(bin_ / "mirtel"), "old program");
}

TEST_F(EnsureBridgeTest, FailedRenameFailsWithTheSystemTextAndKeepsThePart) {
  // Renaming a file onto a non-empty directory fails with EISDIR; the part is already complete,
  // and the version file is written only after a successful rename.
  fs::create_directories(bin_ / "mirtel" / "occupied");
  publish("2.0.0", "2.0.0", "new program");
  auto path = ensure();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), system_error_text(EISDIR));
  EXPECT_EQ(read_file(bin_ / "mirtel.part"), "new program");
  EXPECT_FALSE(fs::exists(bin_ / "mirtel.version"));
}

TEST_F(ReplacedBridgeTest, ReplacementProgramIsUsedWithoutAnyRequest) {
  publish("2.0.0", "2.0.0", "new program");
  auto path = ensure();
  ASSERT_OK(path);
  EXPECT_EQ(*path, fs::path("/nonexistent/bridge"));
  EXPECT_TRUE(mock_.requests().empty());
  // Not even the bin directory is made when a replacement is set.
  EXPECT_FALSE(fs::exists(bin_));
}

TEST_F(ReplacedByNonUtf8Test, ReplacementThatIsNotUtf8CountsAsUnset) {
  publish("2.0.0", "2.0.0", "new program");
  auto path = ensure();
  ASSERT_OK(path);
  // The ignored replacement leaves the normal installation in bin.
  EXPECT_EQ(*path, bin_ / "mirtel");
}

TEST_F(EnsureBridgeTest, UnknownDataDirectoryIsTheFailure) {
  // An application with an empty home has no bin directory, so the call fails before any request.
  FakeApp nowhere("");
  auto path = testing::run_task(nowhere, ensure_bridge_from(nowhere, mock_.base()));
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "unknown path");
  EXPECT_TRUE(mock_.requests().empty());
}

}  // namespace
}  // namespace mirtel
