/*
 * Tests the keep-awake command against a shell script standing in for the inhibitor. SetUp writes
 * that recorder into a temporary directory and makes this process a child subreaper, so processes
 * orphaned by a release come back here. TearDown releases any held child and waits until every
 * descendant is reaped. Each test drives agent_awake or set_awake, reads the start record the
 * recorder left (its pid, three stream targets, ignored-signal mask, arguments, then the pid of
 * the command it ran), and checks process groups and liveness.
 */
#include "awake/awake.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "eventually.h"
#include "fake_app.h"
#include "process_state.h"
#include "scoped_env.h"

namespace mirtel {
namespace {

namespace fs = std::filesystem;

// Stands in for the inhibitor: records how it was started, then runs the watched command as a
// child of its own, as the real program does.
constexpr const char* recorder_script = R"(#!/bin/sh
dir=$(dirname "$0")
fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)
ign=$(grep '^SigIgn:' /proc/$$/status | cut -f2)
{ echo "$$"; echo "$fds"; echo "$ign"; printf '%s\n' "$@"; } > "$dir/start.$$.tmp"
shift 4
"$@" &
echo $! >> "$dir/start.$$.tmp"
mv "$dir/start.$$.tmp" "$dir/start.$$"
wait
)";

using testing::alive;
using testing::our_children;
using testing::process_state;
using testing::processes;
using testing::ProcessState;

std::vector<pid_t> alive_in_group(pid_t pgrp) {
  return processes([pgrp](const ProcessState& s) { return s.pgrp == pgrp; }, true);
}

// Collects every ended child of this process; answers their ids.
std::vector<pid_t> reap_ended() {
  std::vector<pid_t> ended;
  // WNOHANG makes waitpid answer 0 while children still run and -1 when none are left; either ends
  // the loop.
  for (pid_t p; (p = ::waitpid(-1, nullptr, WNOHANG)) > 0;) ended.push_back(p);
  return ended;
}

// Waits for something a child process does on its own; the bound only keeps a broken build
// from hanging.
class AwakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // as the application runs
    // Processes orphaned by a release come to this process rather than to init, so the test
    // can see that every one of them has ended.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The temporary stream closes at the end of this statement, so the script is complete before
    // its permissions are set.
    std::ofstream(recorder_) << recorder_script;
    fs::permissions(recorder_, fs::perms::owner_all);
  }

  void TearDown() override {
    // Releasing first lets the wait below see the killed group drain, not a child still held by
    // the fixture.
    stop_awake(awake_.child);
    EXPECT_TRUE(testing::eventually("every process the test started ended", [] {
      // Reaping on each poll keeps ended children from being counted as live by our_children.
      reap_ended();
      return our_children().empty();
    }));
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  // The lines the recorder started as pid wrote about itself.
  std::vector<std::string> start_record(pid_t pid) {
    const fs::path file = dir_.path() / ("start." + std::to_string(pid));
    // The recorder writes a .tmp file and renames it, so the file is complete once it exists.
    if (!testing::eventually("the start record", [&] { return fs::exists(file); })) return {};
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  pid_t held_pid() { return awake_.child ? awake_.child->pid() : -1; }

  // folders_ is built with this same key, so calls given key_ pass check_key.
  const std::string key_ = "00112233445566778899aabbccddeeff";
  testing::TempDir dir_;
  fs::path recorder_ = dir_.path() / "recorder";
  Folders folders_{key_, {}};
  Awake awake_{recorder_.string()};
};

TEST_F(AwakeTest, HoldsOneInhibitorGroupAndReleasesAllOfIt) {
  EXPECT_EQ(agent_awake(folders_, awake_, key_, true).text(), "null");
  const pid_t pid = held_pid();
  ASSERT_GT(pid, 0);

  const auto rec = start_record(pid);
  // 14 lines: pid, three stream targets, the SigIgn mask, eight arguments and the watcher's pid.
  ASSERT_EQ(rec.size(), 14u);
  EXPECT_EQ(rec[0], std::to_string(pid));
  EXPECT_EQ(rec[1], "/dev/null");
  EXPECT_EQ(rec[2], "/dev/null");
  EXPECT_EQ(rec[3], "/dev/null");
  // SigIgn is a hex mask with bit n-1 for signal n; SIGPIPE, 13 on Linux, is bit 12 (0x1000).
  // SetUp ignores SIGPIPE, so a clear bit shows the child got the default back.
  EXPECT_EQ(std::stoull(rec[4], nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE still ignored";
  // rec[5] through rec[12]: the arguments, without the watcher line that follows them.
  const std::vector<std::string> args(rec.begin() + 5, rec.end() - 1);
  const std::vector<std::string> expected = {
      "--what=idle",  "--who=Mirtel",  "--why=Агент Mirtel работает",
      "--mode=block", "/usr/bin/tail", "--pid=" + std::to_string(::getpid()),
      "-f",           "/dev/null"};
  EXPECT_EQ(args, expected);
  const pid_t watcher = std::stoi(rec.back());
  EXPECT_EQ(process_state(pid)->pgrp, pid);
  // The watcher started by the recorder stays in the recorder's group, so killing that group
  // reaches it.
  EXPECT_EQ(process_state(watcher)->pgrp, pid);

  // A second "on" while a child is held starts nothing and keeps the same pid.
  EXPECT_EQ(agent_awake(folders_, awake_, key_, true).text(), "null");
  EXPECT_EQ(held_pid(), pid);
  EXPECT_EQ(our_children(), std::vector<pid_t>{pid});

  EXPECT_EQ(agent_awake(folders_, awake_, key_, false).text(), "null");
  EXPECT_FALSE(awake_.child);
  // The test expects the release to have reaped the child before set_awake returned.
  EXPECT_FALSE(process_state(pid)) << "not reaped";
  EXPECT_TRUE(
      testing::eventually("no process left in the group", [&] { return alive_in_group(pid).empty(); }));

  // "off" with nothing held still succeeds.
  EXPECT_EQ(agent_awake(folders_, awake_, key_, false).text(), "null");
}

TEST_F(AwakeTest, NeverLooksAProgramUpThroughPath) {
  // Decoys first on PATH for the inhibitor and for the command it runs; each leaves a mark.
  const fs::path decoys = dir_.path() / "decoys";
  fs::create_directory(decoys);
  for (const char* name : {"systemd-inhibit", "tail"}) {
    std::ofstream(decoys / name) << "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran.$(basename \"$0\")\"\n";
    fs::permissions(decoys / name, fs::perms::owner_all);
  }
  const char* path = std::getenv("PATH");
  testing::ScopedEnv env("PATH", decoys.string() + ":" + (path ? path : "/usr/bin:/bin"));

  Awake by_name{"systemd-inhibit"};
  // A bare name is refused before anything starts, yet the command still answers null.
  EXPECT_EQ(agent_awake(folders_, by_name, key_, true).text(), "null");
  EXPECT_FALSE(by_name.child);

  ASSERT_TRUE(set_awake(key_, true, folders_, awake_));
  const auto rec = start_record(held_pid());
  ASSERT_EQ(rec.size(), 14u);
  // rec[9] is the fifth argument, the command the inhibitor runs, which must stay an absolute
  // path.
  EXPECT_EQ(rec[9], "/usr/bin/tail");
  EXPECT_TRUE(alive(std::stoi(rec.back())));
  EXPECT_FALSE(fs::exists(decoys / "ran.systemd-inhibit"));
  EXPECT_FALSE(fs::exists(decoys / "ran.tail"));
}

TEST_F(AwakeTest, StartFailureIsSilent) {
  Awake missing{(dir_.path() / "no-such-program").string()};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(agent_awake(folders_, missing, key_, true).text(), "null");
    EXPECT_FALSE(missing.child);
  }
  EXPECT_TRUE(our_children().empty());
}

TEST_F(AwakeTest, WrongKeyChangesNothing) {
  // Same length and first 31 characters as key_; only the last character differs.
  const std::string wrong = "0" + key_.substr(1, 30) + "E";
  const auto refused = agent_awake(folders_, awake_, wrong, true);
  EXPECT_EQ(refused.kind(), CommandResult::Kind::failure);
  EXPECT_EQ(refused.text(), "forbidden");
  EXPECT_FALSE(awake_.child);
  EXPECT_TRUE(our_children().empty());

  ASSERT_TRUE(set_awake(key_, true, folders_, awake_));
  const pid_t pid = held_pid();
  EXPECT_EQ(set_awake(wrong, false, folders_, awake_).error(), "forbidden");
  EXPECT_EQ(held_pid(), pid);
  EXPECT_TRUE(alive(pid));
}

TEST_F(AwakeTest, ChildEndedFromOutsideStaysUntilReleased) {
  ASSERT_TRUE(set_awake(key_, true, folders_, awake_));
  const pid_t first = held_pid();
  const pid_t watcher = std::stoi(start_record(first).back());
  ::kill(first, SIGKILL);
  ASSERT_TRUE(testing::eventually("the first inhibitor ended", [&] { return !alive(first); }));

  // The slot still holds the dead child, so "on" starts nothing new.
  ASSERT_TRUE(set_awake(key_, true, folders_, awake_));
  EXPECT_EQ(held_pid(), first);
  EXPECT_TRUE(alive(watcher));

  // Releasing kills the whole group, which is what ends the surviving watcher.
  ASSERT_TRUE(set_awake(key_, false, folders_, awake_));
  EXPECT_TRUE(testing::eventually("the watcher ended", [&] { return !alive(watcher); }));
  ASSERT_TRUE(set_awake(key_, true, folders_, awake_));
  EXPECT_NE(held_pid(), first);
  EXPECT_EQ(start_record(held_pid()).size(), 14u);
}

TEST_F(AwakeTest, DroppingTheStateReleasesTheChild) {
  pid_t pid;
  {
    Awake scoped{recorder_.string()};
    ASSERT_TRUE(set_awake(key_, true, folders_, scoped));
    pid = scoped.child->pid();
    ASSERT_EQ(start_record(pid).size(), 14u);
  }
  EXPECT_FALSE(process_state(pid)) << "not reaped";
  EXPECT_TRUE(
      testing::eventually("no process left in the group", [&] { return alive_in_group(pid).empty(); }));
}

TEST_F(AwakeTest, EndsByItselfWhenTheApplicationEnds) {
  // std::_Exit in the forked process runs no destructors, so its Awake never releases the
  // inhibitor.
  const pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    // The application quits without releasing anything.
    Folders folders{key_, {}};
    Awake awake{recorder_.string()};
    const bool started = set_awake(key_, true, folders, awake) && awake.child;
    std::_Exit(started ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(app, &status, 0), app);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The inhibitor, orphaned now, ends on its own once its watcher sees the application gone.
  std::vector<pid_t> ended;
  ASSERT_TRUE(testing::eventually("the orphaned inhibitor ended", [&] {
    for (pid_t p : reap_ended()) ended.push_back(p);
    return our_children().empty();
  }));
  // The recorder reaps its own watcher through wait, so only the recorder comes to this subreaper.
  ASSERT_EQ(ended.size(), 1u);
  const auto rec = start_record(ended[0]);
  ASSERT_EQ(rec.size(), 14u);
  // The watcher was told to follow the forked process, since getpid ran there.
  EXPECT_EQ(rec[10], "--pid=" + std::to_string(app));
  EXPECT_FALSE(alive(std::stoi(rec.back())));
}

}  // namespace
}  // namespace mirtel
