/*
 * Tests installing an archived executable over a file named mirtel in a temporary folder: its
 * content and mode, roll back, the unpack bound, refused and damaged archives, and the clean-up of
 * abandoned staging folders. It also covers installations that run at the same time or are killed
 * partway, two instances updating through install_and_start, and a process started through a copy
 * of the dynamic loader. Most tests check that the target stays runnable and that no folder beside
 * it outlives its Installation.
 */
#include "update/executable_install.h"

#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/handover.h"
#include "expect_ok.h"
#include "process_state.h"
#include "read_file.h"
#include "refuse_syscall.h"
#include "scoped_env.h"
#include "update/staging_dir.h"
#include "update/update_task.h"
#include "update/update_test_support.h"

// environ is handed to posix_spawn as it is, so the child sees the variable set by ScopedEnv.
extern char** environ;

namespace mirtel::update {
namespace {

using testing::abandon_staging;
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
  // target_ is initialised after dir_ because it is declared after it, so the temporary folder's
  // path is ready.
  std::filesystem::path target_ = dir_.path() / "mirtel";
};

TEST_F(ExecutableInstallTest, ReplacesTheTargetWithTheArchivedExecutable) {
  // Both spellings of the entry's name must be taken as the executable.
  for (const char* name : {"mirtel", "./mirtel"}) {
    // Entries beside the executable never reach the disk, so none can stay behind, not even
    // in a folder that nobody may enter.
    TarEntry locked = directory_entry("locked");
    locked.mode = 0;
    // A root entry, plain files, a subfolder and the locked folder surround the executable, whose
    // mode 06777 carries set-id and world-write bits.
    auto archive = make_tar_gz({directory_entry("."), file_entry("README", "notes"), directory_entry("lib"),
                                file_entry("lib/x.so", "x"), locked, file_entry("locked/x", "x", 0),
                                file_entry(name, std::string("new build ") + name, 06777)});
    {
      auto result = install_executable(archive, target_);
      ASSERT_OK(result) << name;
      EXPECT_EQ(read_file(target_), std::string("new build ") + name);
      struct stat st {};
      ASSERT_EQ(::stat(target_.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0755u) << "set-id and world-write bits must be dropped";
      // The previous executable waits beside it until the installation is done with.
      const auto kept = leftovers();
      ASSERT_EQ(kept.size(), 1u);
      // In the loop's second round the target is the first round's result, so with "./mirtel" the
      // kept previous build is "new build mirtel", not "old build".
      EXPECT_EQ(read_file(dir_.path() / kept[0] / "mirtel"),
                name == std::string("mirtel") ? "old build" : "new build mirtel");
    }
    // Leaving the block destroys the Installation, which must take its staging folder with it.
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(ExecutableInstallTest, RollBackPutsThePreviousExecutableBack) {
  {
    auto result = install_executable(make_tar_gz({file_entry("mirtel", "new build")}), target_);
    ASSERT_OK(result);
    ASSERT_EQ(read_file(target_), "new build");
    auto rolled_back = result->roll_back();
    ASSERT_OK(rolled_back);
    EXPECT_EQ(read_file(target_), "old build");
  }
  // After roll_back the staging folder no longer holds an executable; destroying the Installation
  // must still remove the folder itself.
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ExecutableInstallTest, BoundsWhatTheArchiveUnpacks) {
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    bool installed;
  };
  // The bound is 4096 bytes here. Everything read counts: each entry's 512-byte header, its
  // content and the padding of that to 512 bytes, before the executable and after it.
  const std::string empty;
  // At the bound, a 512-byte header plus 3584 bytes is 4096. 3585 bytes pad to 4096, so 4608 in
  // all. Before it, 512+1024 and 512+2048 make 4096, while 1025 pads to 1536 and gives 4608. Eight
  // empty entries take 4096 in headers alone, so the executable's header passes the bound. After
  // it, the executable takes 1024 and 512+512 for README still fits, but 5000 pads to 5120 and
  // passes.
  const Case cases[] = {
      {"executable at the bound", {file_entry("mirtel", std::string(3584, 'x'))}, true},
      {"executable over the bound", {file_entry("mirtel", std::string(3585, 'x'))}, false},
      {"entries before it fill the bound",
       {file_entry("README", std::string(1024, 'r')), file_entry("mirtel", std::string(2048, 'x'))},
       true},
      {"entries before it pass the bound",
       {file_entry("README", std::string(1025, 'r')), file_entry("mirtel", std::string(2048, 'x'))},
       false},
      {"empty entries before it pass the bound with their headers",
       {file_entry("a", empty), file_entry("b", empty), file_entry("c", empty), file_entry("d", empty),
        file_entry("e", empty), file_entry("f", empty), file_entry("g", empty), file_entry("h", empty),
        file_entry("mirtel", "x")},
       false},
      {"small entries after it",
       {file_entry("mirtel", std::string(10, 'x')), file_entry("README", std::string(100, 'r'))},
       true},
      {"large entries after it",
       {file_entry("mirtel", std::string(10, 'x')), file_entry("big", std::string(5000, 'b'))},
       false},
  };
  for (const auto& c : cases) {
    // The target is reset each round because a case that installs replaces it.
    std::ofstream(target_) << "old build";
    {
      // No expected identity, and a bound of 4096 instead of the default.
      auto result = install_executable(make_tar_gz(c.entries), target_, std::nullopt, 4096);
      EXPECT_EQ(result.ok(), c.installed) << c.name;
      if (!result.ok()) {
        EXPECT_EQ(result.error(), "the update archive unpacks to more than 4096 bytes") << c.name;
        EXPECT_EQ(read_file(target_), "old build") << c.name;
      }
    }
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
}

TEST_F(ExecutableInstallTest, RunningInstallationsKeepTheirStagingFolders) {
  // held keeps the lock and the staging folder. The clean-up run while it lives must pass over
  // that folder, because roll_back still needs the previous executable in it.
  auto held = install_executable(make_tar_gz({file_entry("mirtel", "new build")}), target_);
  ASSERT_OK(held);
  remove_abandoned_staging(dir_.path());
  ASSERT_EQ(leftovers().size(), 1u) << "a running installation lost its folder";
  ASSERT_OK(held->roll_back());
  EXPECT_EQ(read_file(target_), "old build");
}

// Two instances of the application may install at the same time; each one's clean-up must
// leave the other's work alone.
TEST_F(ExecutableInstallTest, ConcurrentInstallationsLeaveEachOtherAlone) {
  // Parent and forked child each install the 1 MiB executable 40 times. The child returns its
  // failure count as its exit status, which waitpid reads back.
  const auto archive = make_tar_gz({file_entry("mirtel", std::string(1 << 20, 'n'))});
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    int failures = 0;
    for (int i = 0; i < 40; ++i) failures += install_executable(archive, target_).ok() ? 0 : 1;
    // _Exit skips exit handlers and destructors in the forked copy of the test process.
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
  // No archive offers a regular top-level file named mirtel: there is none at all, one in a
  // subfolder, one reached by .. or an absolute path, a link, or a folder.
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
  // Empty bytes, four bytes that are not gzip, and the first half of a good archive.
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
  // The error carries errno 2, ENOENT on Linux, from the folder that does not exist.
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
  // The header-only archive has no content: its refusal comes from the size the header states,
  // checked against the default bound named in the text.
  const Case cases[] = {
      {"not gzip", Bytes{'M', 'Z', 0, 0}, damaged},
      {"cut short", Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2)), damaged},
      {"claims 2 GiB", make_tar_gz_header_only("mirtel", std::uint64_t{2} << 30),
       "the update archive unpacks to more than 1 GiB"},
      {"no executable", make_tar_gz({file_entry("README", "x")}),
       "the update archive holds no \"mirtel\" executable"},
      // Which one would be meant cannot be told.
      {"two executables", make_tar_gz({file_entry("mirtel", "first"), file_entry("mirtel", "second")}),
       damaged},
      {"the same under two spellings",
       make_tar_gz({file_entry("./mirtel", "first"), file_entry("mirtel", "second")}), damaged},
      {"a folder of the name before it", make_tar_gz({directory_entry("mirtel"), file_entry("mirtel", "x")}),
       damaged},
      {"a link of the name after it",
       make_tar_gz({file_entry("mirtel", "x"), link_entry("./mirtel", TarEntry::Kind::symlink, "/bin/sh")}),
       damaged},
  };
  // Each failure must keep the old build and leave no staging folder behind, whatever text it
  // gives.
  for (const auto& c : cases) {
    auto result = install_executable(c.archive, target_);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.text) << c.name;
    EXPECT_EQ(read_file(target_), "old build") << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
}

TEST_F(ExecutableInstallTest, TheNextInstallationRemovesWhatAKilledOneLeft) {
  // abandon_staging leaves a folder the way a killed installation would, here with a partial
  // executable in it.
  const auto abandoned = abandon_staging(dir_.path(), "half a build");
  ASSERT_TRUE(std::filesystem::exists(abandoned / "mirtel")) << abandoned;
  // Killed between the folder's making and its marker, or when only the folder was left.
  const auto empty = dir_.path() / ".mirtel-update-Ab12Cd";
  std::filesystem::create_directories(empty);
  {
    auto result = install_executable(make_tar_gz({file_entry("mirtel", "new build")}), target_);
    ASSERT_OK(result);
    // Both are gone while the Installation still lives, so the removal happens during the
    // installation, not at its end.
    EXPECT_FALSE(std::filesystem::exists(abandoned));
    EXPECT_FALSE(std::filesystem::exists(empty));
  }
  EXPECT_EQ(read_file(target_), "new build");
  EXPECT_TRUE(leftovers().empty());
}

// An unlocked staging folder would be taken for one a killed installation left, and removed
// while in use: a lock that fails fails the folder, and leaves nothing behind.
TEST_F(ExecutableInstallTest, AStagingFolderThatCannotBeLockedIsNotMade) {
  // An exclusive flock is made to fail with ENOLCK while the lambda runs. The answer must be
  // exactly that error's text, and no folder may remain.
  const std::string answer = ::mirtel::testing::with_refused_call(SYS_flock, LOCK_EX, ENOLCK, [&] {
    auto staging = StagingDir::create_in(dir_.path());
    return staging.ok() ? std::string("made ") + staging->path().string() : staging.error();
  });
  EXPECT_EQ(answer, system_error_text(ENOLCK));
  EXPECT_TRUE(leftovers().empty());
}

// Only what an installation made is removed: a folder that merely looks like one stays with
// everything in it, and so does a staging folder someone has put something else into.
TEST_F(ExecutableInstallTest, FoldersNamedLikeStagingButNotAnInstallationsStay) {
  // Each case makes a folder that matches the staging name pattern and lists what must remain in
  // it after an installation and a separate clean-up run.
  struct Case {
    const char* name;
    std::function<std::filesystem::path()> make;
    std::vector<std::string> kept;  // the names left in it
  };
  const Case cases[] = {
      {"the user's notes",
       [this] {
         const auto notes = dir_.path() / ".mirtel-update-notes";
         std::filesystem::create_directories(notes);
         std::ofstream(notes / "todo.txt") << "ask about 1.3";
         return notes;
       },
       {"todo.txt"}},
      {"the user's file named like the executable",
       [this] {
         const auto folder = dir_.path() / ".mirtel-update-old";
         std::filesystem::create_directories(folder);
         std::ofstream(folder / "mirtel") << "a build the user keeps";
         return folder;
       },
       {"mirtel"}},
      {"a staging folder the user added to",
       [this] {
         const auto folder = abandon_staging(dir_.path(), "half a build");
         std::ofstream(folder / "notes.txt") << "mine";
         return folder;
       },
       {".staging", "mirtel", "notes.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = c.make();
    ASSERT_FALSE(folder.empty());
    std::ofstream(target_) << "old build";
    {
      auto result = install_executable(make_tar_gz({file_entry("mirtel", "new build")}), target_);
      ASSERT_OK(result);
    }
    // The Installation has ended by now, so only the case's folder can be left to find.
    remove_abandoned_staging(dir_.path());
    ASSERT_TRUE(std::filesystem::is_directory(folder));
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.kept);
    // Removed by hand so the next case starts clean and leftovers then sees only the
    // installation's own folder.
    std::filesystem::remove_all(folder);
    EXPECT_TRUE(leftovers().empty()) << "the installation left its own folder";
  }
}

TEST_F(ExecutableInstallTest, KillAtAnyMomentLeavesARunnableTargetAndNothingThatOutlivesTheNextInstallation) {
  // The child installs a 32 MiB executable in an endless loop until SIGKILL arrives after 20 to
  // 219 ms, since random() % 200 is 0 to 199.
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
    // The swap is a single rename exchange, so at any kill the target is either the old build or
    // the whole new one, never partly written.
    EXPECT_TRUE(now == "old build" || now == big) << "round " << round << ": " << now.size() << " bytes";
  }
  {
    // This installation's clean-up must remove whatever the eight killed children left.
    auto result = install_executable(make_tar_gz({file_entry("mirtel", "new build")}), target_);
    ASSERT_OK(result);
  }
  EXPECT_TRUE(leftovers().empty()) << leftovers().size() << " left, the first " << leftovers().front();
}

// Two instances of the application answer "Обновить" at the same moment, each holding the
// executable it started from. Whatever the new version does, the path ends with a working
// program, at most one process runs the new version, and no staging folder stays.
TEST_F(ExecutableInstallTest, TwoInstancesUpdatingAtOnceLeaveOneWorkingProgram) {
  // Each round resets the target to a script that exits at once and takes its identity, as a
  // running instance would have at start.
  const std::string old_program = "#!/bin/sh\nexit 0\n";
  mirtel::testing::TempDir records;
  const auto started_log = records.path() / "started";
  struct Case {
    const char* name;
    std::string program;
    bool comes_up;
  };
  // The good script records its pid, writes to the descriptor named by MIRTEL_UP_FD and then
  // sleeps. The failing one exits with 3 after half a second without writing.
  const Case cases[] = {
      {"new version fails after a moment", "#!/bin/sh\nsleep 0.5\nexit 3\n", false},
      {"new version is good",
       "#!/bin/sh\necho $$ >> '" + started_log.string() + "'\necho up >&$MIRTEL_UP_FD\nexec sleep 600\n",
       true},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      std::ofstream(target_, std::ios::trunc) << old_program;
      std::filesystem::permissions(target_, std::filesystem::perms(0755));
      auto at_start = file_identity(target_);
      ASSERT_OK(at_start);
      const RunningProgram program{target_, *at_start};
      const auto archive = make_tar_gz({file_entry("mirtel", c.program)});

      // The pipe is a start gate. Each child closes its own write end and blocks in read until the
      // parent closes both ends, which gives both children end-of-file at the same moment.
      int gate[2];
      ASSERT_EQ(::pipe(gate), 0);
      pid_t instances[2];
      for (pid_t& instance : instances) {
        instance = ::fork();
        ASSERT_GE(instance, 0);
        if (instance == 0) {
          ::close(gate[1]);
          char go;
          (void)!::read(gate[0], &go, 1);  // both go at once
          UpdateSteps steps;
          // install_over passes the identity taken at start, so an instance whose target has been
          // replaced by the other's installation is refused.
          steps.install = [&](const Bytes& a) { return install_over(program, a); };
          steps.start_new = [&]() -> Outcome<void> {
            auto up = start_and_await_up(target_.string(), {target_.string()}, std::chrono::seconds(60));
            if (!up) return up.failure();
            return {};
          };
          std::_Exit(install_and_start(archive, steps).ok() ? 0 : 1);
        }
      }
      ::close(gate[0]);
      ::close(gate[1]);
      int succeeded = 0;
      for (pid_t instance : instances) {
        int status = 0;
        ASSERT_EQ(::waitpid(instance, &status, 0), instance);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        succeeded += WEXITSTATUS(status) == 0 ? 1 : 0;
      }

      // Only a version that came up stays at the path; after a failing one the old script must be
      // there again.
      EXPECT_EQ(read_file(target_), c.comes_up ? c.program : old_program);
      EXPECT_EQ(::access(target_.c_str(), X_OK), 0) << "the program at the path cannot be started";
      EXPECT_EQ(succeeded, c.comes_up ? 1 : 0) << "instances that handed over to a new process";
      std::vector<pid_t> running_new;
      std::istringstream started(read_file(started_log));
      // Each recorded pid is checked for being alive, then its process group is killed (a negative
      // pid), so no sleep outlives the round.
      for (pid_t pid; started >> pid;) {
        if (mirtel::testing::alive(pid)) running_new.push_back(pid);
        ::kill(-pid, SIGKILL);
      }
      EXPECT_EQ(running_new.size(), c.comes_up ? 1u : 0u) << "processes running the new version";
      // The log is removed so the next round counts only its own starts.
      std::filesystem::remove(started_log);
      EXPECT_TRUE(leftovers().empty()) << leftovers().size() << " left, the first " << leftovers().front();
    }
  }
}

// The variable links the two tests below: it is set only for the spawned child and names the file
// it reports into.
constexpr const char* loader_report_variable = "MIRTEL_TEST_LOADER_REPORT";

// Run by the next test through a copy of the dynamic loader: installs over what it takes for
// its own executable, as the update does, and reports what happened.
TEST(StartedThroughTheLoader, InstallsOverItself) {
  // Without the variable this test is skipped, so an ordinary run never installs over the test
  // program itself.
  const char* report = std::getenv(loader_report_variable);
  if (!report) GTEST_SKIP() << "only run by StartedThroughTheLoader.TheUpdateIsRefusedAndTheLoaderKept";
  const auto& program = program_at_start();
  std::string text;
  // The other test expects the refused branch. The install branch would write over whatever file
  // the process took for its own executable.
  if (!program) {
    text = "refused: " + program.error();
  } else {
    auto installed = install_over(*program, make_tar_gz({file_entry("mirtel", "new build")}));
    text = installed ? "installed over " + program->path.string() : "failed: " + installed.error();
  }
  std::ofstream(report) << text;
}

TEST(StartedThroughTheLoader, TheUpdateIsRefusedAndTheLoaderKept) {
  // The loader is copied into a temporary folder, so any installation over it would hit the copy,
  // whose bytes are compared afterwards.
  const std::filesystem::path system_loader = "/lib64/ld-linux-x86-64.so.2";
  if (!std::filesystem::exists(system_loader)) GTEST_SKIP() << "no x86-64 loader here";
  mirtel::testing::TempDir dir;
  const auto loader = dir.path() / "ld-linux-x86-64.so.2";
  std::filesystem::copy_file(system_loader, loader);
  const std::string loader_bytes = read_file(loader);
  const auto report = dir.path() / "report";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

  // The copied loader runs this same test binary, filtered to the reporting test, so the child's
  // /proc/self/exe is the loader copy.
  std::vector<std::string> args = {loader.string(), self,
                                   "--gtest_filter=StartedThroughTheLoader.InstallsOverItself"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  int err = 0;
  {
    ::mirtel::testing::ScopedEnv report_to(loader_report_variable, report.string());
    err = ::posix_spawn(&child, loader.c_str(), nullptr, nullptr, argv.data(), environ);
  }
  ASSERT_EQ(err, 0) << std::strerror(err);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  EXPECT_EQ(read_file(report), "refused: the application was started through another program (" +
                                   loader.string() + "); start the application itself to update it");
  EXPECT_TRUE(read_file(loader) == loader_bytes) << "the loader was replaced";
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // Only the loader copy and the report may be in the folder, so no staging folder was made.
  EXPECT_EQ(names, (std::vector<std::string>{"ld-linux-x86-64.so.2", "report"}));
}

TEST(RunningExecutable, NamesThisTestProgram) {
  auto path = running_executable();
  ASSERT_OK(path);
  // The file name ties running_executable to the test binary as it was built.
  EXPECT_EQ(path->filename(), "executable_install_test");
}

}  // namespace
}  // namespace mirtel::update
