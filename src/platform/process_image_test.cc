#include "platform/process_image.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "eventually.h"
#include "expect_ok.h"
#include "fake_app.h"
#include "process_state.h"
#include "read_file.h"

namespace mirtel::platform {
namespace {

using mirtel::testing::read_file;
using mirtel::testing::TempDir;

int wait_exit_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A signalled process is gone at once, but the kernel may take a moment to show it.
::testing::AssertionResult gone_soon(pid_t pid) {
  return mirtel::testing::eventually("process " + std::to_string(pid) + " gone",
                                     [pid] { return !mirtel::testing::alive(pid); });
}

TEST(ProcessImage, NamesThisExecutableAndItsArguments) {
  auto image = current_process_image();
  EXPECT_EQ(image.executable, std::filesystem::read_symlink("/proc/self/exe").string());
  ASSERT_FALSE(image.args.empty());
  EXPECT_EQ(std::filesystem::path(image.args[0]).filename(),
            std::filesystem::path(image.executable).filename());
}

TEST(ProcessImage, StartRunsTheImageWithItsOwnArguments) {
  struct Case {
    ProcessImage image;
    int status;
  } cases[] = {
      {{"/bin/sh", {"sh", "-c", "exit \"$1\"", "sh", "7"}}, 7},
      {{"/bin/sh", {"sh", "-c", "[ \"$1\" = 'a b' ] && exit 3", "sh", "a b"}}, 3},
  };
  for (const auto& c : cases) {
    auto started = start_process_image(c.image);
    ASSERT_OK(started);
    EXPECT_EQ(wait_exit_status(*started), c.status) << c.image.args[2];
  }
}

TEST(ProcessImage, StartFailsWithTheSystemsTextWhenTheExecutableCannotRun) {
  TempDir dir;
  const auto text_file = dir.path() / "mirtel";
  std::ofstream(text_file) << "no program\n";
  std::filesystem::permissions(text_file, std::filesystem::perms(0755));
  struct Case {
    std::string executable;
    std::string text;
  } cases[] = {
      {text_file.string(), "Exec format error (os error 8)"},
      {(dir.path() / "missing").string(), "No such file or directory (os error 2)"},
      {dir.path().string(), "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    auto started = start_process_image({c.executable, {"mirtel"}});
    ASSERT_FALSE(started.ok()) << c.executable;
    EXPECT_EQ(started.error(), c.text);
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child was left";
  }
}

// The new process must not hold anything of ours: another child's pipe, a lock, our session.
TEST(ProcessImage, StartedProcessHasItsOwnSessionAndOnlyTheStandardStreams) {
  ::signal(SIGPIPE, SIG_IGN);  // as the application runs
  TempDir dir;
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);  // without close-on-exec, as a careless library would open it
  const auto report = dir.path() / "report";
  // No pipeline and no redirection in the shell while ls looks: for either the shell itself
  // holds another descriptor for a moment, and ls would list that too.
  const std::string script =
      "exec > \"$1\"; cat /proc/$$/stat; grep '^SigIgn:' /proc/$$/status; ls -v /proc/$$/fd;"
      " sleep 2";
  auto started = start_process_image({"/bin/sh", {"sh", "-c", script, "sh", report.string()}});
  ::close(leak[1]);
  ASSERT_OK(started);
  // The child lives on for a while; only a copy of the write end in it keeps the pipe open.
  pollfd end{leak[0], POLLIN, 0};
  EXPECT_EQ(::poll(&end, 1, 500), 1);
  EXPECT_TRUE(end.revents & POLLHUP) << "the new process holds our pipe";
  ::close(leak[0]);
  EXPECT_EQ(wait_exit_status(*started), 0);

  std::istringstream lines(read_file(report));
  std::string stat, sigign, fds, fd;
  std::getline(lines, stat);
  std::getline(lines, sigign);
  while (std::getline(lines, fd)) fds += fd + " ";
  const auto child = mirtel::testing::parse_process_state(stat);
  ASSERT_TRUE(child) << stat;
  EXPECT_EQ(child->session, child->pid);
  EXPECT_EQ(child->pgrp, child->pid);
  EXPECT_NE(::getsid(0), child->session);
  // The shell's own descriptors: the three standard streams (standard output now the report).
  EXPECT_EQ(fds, "0 1 2 ");
  EXPECT_EQ(std::stoull(sigign.substr(sigign.find(':') + 1), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u);
}

// The new version counts as started once it says so; whatever happens before that is a failure,
// and leaves nothing of it running.
TEST(ProcessImage, AProcessHasStartedOnceItSaysItIsUp) {
  struct Case {
    std::string script;
    std::string text;  // empty when it counts as started
  } cases[] = {
      {"exit 127", "it ended with status 127 before its window opened"},
      {"exit 0", "it ended with status 0 before its window opened"},
      {"kill -SEGV $$", "it ended before its window opened: Segmentation fault"},
      {"exec sleep 600", "its window did not open within 2 seconds"},
      {"sleep 600 & echo $! > \"$0\"; exit 4", "it ended with status 4 before its window opened"},
      {"echo down >&3; exit 5", "it ended with status 5 before its window opened"},
      {"exec 3>&-; sleep 600 & echo $! > \"$0\"; exec sleep 600",
       "it closed its channel before its window opened"},
      {"echo up >&3; exec sleep 600", ""},
  };
  TempDir dir;
  const auto child_pid = dir.path() / "child";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    std::filesystem::remove(child_pid);
    auto up = start_and_await_up({"/bin/sh", {"sh", "-c", c.script, child_pid.string()}},
                                 std::chrono::seconds(c.text.empty() ? 60 : 2));
    if (c.text.empty()) {
      ASSERT_OK(up);
      EXPECT_TRUE(mirtel::testing::alive(*up)) << "the process that came up did not run on";
      ::kill(-*up, SIGKILL);
      EXPECT_EQ(wait_exit_status(*up), -1);
    } else {
      ASSERT_FALSE(up.ok());
      EXPECT_EQ(up.error(), c.text);
    }
    // What the failed process started goes with it.
    const std::string started = read_file(child_pid);
    if (!started.empty()) {
      const pid_t grandchild = std::stoi(started);
      EXPECT_TRUE(gone_soon(grandchild)) << "a process the failed one started";
    }
  }
}

}  // namespace
}  // namespace mirtel::platform
