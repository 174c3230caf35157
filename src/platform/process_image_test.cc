#include "platform/process_image.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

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
    ASSERT_TRUE(started.ok()) << started.error();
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
  const std::string script =
      "exec > \"$1\"; cat /proc/$$/stat; ls /proc/$$/fd | sort -n | tr '\\n' ' '; echo;"
      " grep '^SigIgn:' /proc/$$/status; sleep 2";
  auto started = start_process_image({"/bin/sh", {"sh", "-c", script, "sh", report.string()}});
  ::close(leak[1]);
  ASSERT_TRUE(started.ok()) << started.error();
  // The child lives on for a while; only a copy of the write end in it keeps the pipe open.
  pollfd end{leak[0], POLLIN, 0};
  EXPECT_EQ(::poll(&end, 1, 500), 1);
  EXPECT_TRUE(end.revents & POLLHUP) << "the new process holds our pipe";
  ::close(leak[0]);
  EXPECT_EQ(wait_exit_status(*started), 0);

  std::istringstream lines(read_file(report));
  std::string stat, fds, sigign;
  std::getline(lines, stat);
  std::getline(lines, fds);
  std::getline(lines, sigign);
  const auto child = mirtel::testing::parse_process_state(stat);
  ASSERT_TRUE(child) << stat;
  EXPECT_EQ(child->session, child->pid);
  EXPECT_EQ(child->pgrp, child->pid);
  EXPECT_NE(::getsid(0), child->session);
  // The shell's own descriptors: the three standard streams (standard output now the report).
  EXPECT_EQ(fds, "0 1 2 ");
  EXPECT_EQ(std::stoull(sigign.substr(sigign.find(':') + 1), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(ProcessImage, AProcessThatEndsAtOnceHasNotStarted) {
  struct Case {
    std::string script;
    std::string text;  // empty when it counts as started
  } cases[] = {
      {"exit 127", "it ended at once with status 127"},
      {"exit 0", "it ended at once with status 0"},
      {"kill -SEGV $$", "it ended at once: Segmentation fault"},
      {"exec sleep 5", ""},
  };
  for (const auto& c : cases) {
    auto pid = start_process_image({"/bin/sh", {"sh", "-c", c.script}});
    ASSERT_TRUE(pid.ok()) << pid.error();
    auto running = keeps_running(*pid, std::chrono::milliseconds(300));
    if (c.text.empty()) {
      EXPECT_TRUE(running.ok()) << c.script << ": " << running.error();
      ::kill(*pid, SIGKILL);
      ::waitpid(*pid, nullptr, 0);
    } else {
      ASSERT_FALSE(running.ok()) << c.script;
      EXPECT_EQ(running.error(), c.text);
      EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), -1) << "not reaped";
    }
  }
}

}  // namespace
}  // namespace mirtel::platform
