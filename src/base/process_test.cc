/*
 * Tests start_child and Child by starting real programs (sleep, sh, env, true) and inspecting them
 * from outside through /proc, pidfds and pipes. Each option case sets one field on a sleeper's
 * ProgramStart and compares what the child's /proc entry shows with what this process sees for the
 * same descriptor, folder or group. Failure cases compare the error text with system_error_text of
 * the expected errno. A child left running is killed and collected by its Child owner at scope
 * exit, and the owner test checks this directly.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "expect_ok.h"

#include "base/run_program.h"
#include "process_state.h"

namespace mirtel {
namespace {

namespace fs = std::filesystem;

// Far longer than any test waits on a loaded machine.
constexpr std::chrono::milliseconds generous{120'000};

// An error such as a closed descriptor leaves the path empty, so the answer is an empty string,
// which the "others kept" case relies on.
std::string fd_target(pid_t pid, int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}

// Directory order is not numeric, hence the sort. The result is space-separated with a trailing
// space, such as "0 1 2 ".
std::string fd_list(pid_t pid) {
  std::vector<int> fds;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.push_back(std::stoi(e.path().filename().string()));
  std::sort(fds.begin(), fds.end());
  std::string out;
  for (int fd : fds) out += std::to_string(fd) + " ";
  return out;
}

struct Pipe {
  // Both ends default to close-on-exec, so a child sees a pipe end only when it is given as a
  // stream or passed descriptor. A failure aborts, since no test can go on without the pipe.
  Pipe(int flags = O_CLOEXEC) {
    int fds[2];
    if (::pipe2(fds, flags) != 0) std::abort();
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  UniqueFd read_end, write_end;
};

// Whether the process behind pidfd ends within the bound.
bool ends_within(int pidfd, std::chrono::milliseconds bound) {
  // A pidfd becomes readable once its process ends, so one ready descriptor means it has ended. A
  // zero bound checks only the present moment.
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(bound.count())) == 1;
}

// A failed open leaves the UniqueFd false, with errno set for the message.
UniqueFd pidfd_of(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

// Runs long enough to be inspected and stays alive until its owner kills it.
ProgramStart sleeper() { return {.path = "/bin/sleep", .argv = {"sleep", "600"}}; }

// Each option, seen from outside in the started program (which has executed once start_child
// answers).
TEST(Process, StartsWithEachStreamFolderEnvironmentAndGroupOption) {
  Pipe pipe;
  Pipe leaked(0);  // without close-on-exec, as a careless library would open it
  // The child inherits an open descriptor under the same number, so the check looks up this number
  // in the child's /proc entry.
  const std::string leaked_fd = std::to_string(leaked.read_end.get());
  // set changes one field of the start, seen reads the started child from outside by its pid, and
  // expected is what seen should answer.
  struct Case {
    const char* name;
    std::function<void(ProgramStart&)> set;
    std::function<std::string(pid_t)> seen;
    std::string expected;
  } cases[] = {
      {"stdin on /dev/null", [](ProgramStart& s) { s.in = StdStream::null_device(); },
       [](pid_t p) { return fd_target(p, 0); }, "/dev/null"},
      {"stdout on /dev/null", [](ProgramStart& s) { s.out = StdStream::null_device(); },
       [](pid_t p) { return fd_target(p, 1); }, "/dev/null"},
      {"stderr on /dev/null", [](ProgramStart& s) { s.err = StdStream::null_device(); },
       [](pid_t p) { return fd_target(p, 2); }, "/dev/null"},
      {"stdin from a pipe", [&](ProgramStart& s) { s.in = StdStream::descriptor(pipe.read_end.get()); },
       [](pid_t p) { return fd_target(p, 0); }, fd_target(::getpid(), pipe.read_end.get())},
      {"stdout into a pipe", [&](ProgramStart& s) { s.out = StdStream::descriptor(pipe.write_end.get()); },
       [](pid_t p) { return fd_target(p, 1); }, fd_target(::getpid(), pipe.write_end.get())},
      {"stderr inherited", [](ProgramStart&) {}, [](pid_t p) { return fd_target(p, 2); },
       fd_target(::getpid(), 2)},
      {"a passed descriptor",
       [&](ProgramStart& s) {
         // The child gets a duplicate of the read end as descriptor 7, so both point at the same
         // pipe.
         s.passed.push_back({pipe.read_end.get(), 7});
       },
       [](pid_t p) { return fd_target(p, 7); }, fd_target(::getpid(), pipe.read_end.get())},
      {"others kept", [](ProgramStart&) {},
       [&](pid_t p) { return fd_target(p, std::stoi(leaked_fd)).empty() ? "closed" : "open"; }, "open"},
      {"others closed", [](ProgramStart& s) { s.close_others = true; }, [](pid_t p) { return fd_list(p); },
       "0 1 2 "},
      {"others closed above a passed one",
       [&](ProgramStart& s) {
         s.close_others = true;
         // The highest passed number is 3, so closefrom starts at 4 and 3 survives beside the
         // standard streams.
         s.passed.push_back({pipe.read_end.get(), 3});
       },
       [](pid_t p) { return fd_list(p); }, "0 1 2 3 "},
      {"folder", [](ProgramStart& s) { s.folder = "/"; },
       [](pid_t p) { return fs::read_symlink("/proc/" + std::to_string(p) + "/cwd").string(); }, "/"},
      // Read from the program: its /proc entry shows the environment only a moment after exec.
      {"environment",
       [&](ProgramStart& s) {
         s.path = "/usr/bin/env";
         s.argv = {"env"};
         s.environment = {{"A=1", "B=two words"}};
         // env prints its whole environment into the pipe, which here is exactly the two given
         // variables, because the given environment replaces this process's.
         s.out = StdStream::descriptor(pipe.write_end.get());
       },
       [&](pid_t) {
         // The read blocks until env writes, since this process keeps the write end open. The last
         // byte stays zero to end the string.
         char text[64] = {};
         return ::read(pipe.read_end.get(), text, sizeof text - 1) > 0 ? std::string(text) : "";
       },
       "A=1\nB=two words\n"},
      {"this process's group", [](ProgramStart&) {},
       [](pid_t p) { return std::to_string(testing::process_state(p)->pgrp); }, std::to_string(::getpgrp())},
      {"own group", [](ProgramStart& s) { s.grouping = Grouping::own_group; },
       [](pid_t p) {
         auto st = testing::process_state(p);
         // A pgrp minus pid of 0 means the child leads a new group, and a session equal to ours
         // prints 1.
         return std::to_string(st->pgrp - p) + " " + std::to_string(st->session == ::getsid(0));
       },
       "0 1"},
      {"own session", [](ProgramStart& s) { s.grouping = Grouping::own_session; },
       [](pid_t p) {
         auto st = testing::process_state(p);
         // Both differences are 0 because the child leads both a new group and a new session.
         return std::to_string(st->pgrp - p) + " " + std::to_string(st->session - p);
       },
       "0 0"},
      {"looked up in PATH",
       [](ProgramStart& s) {
         s.path = "sleep";
         // A bare name runs only with search_path; without it, the run_program test expects
         // ENOENT.
         s.search_path = true;
       },
       [](pid_t p) { return fs::read_symlink("/proc/" + std::to_string(p) + "/exe").filename().string(); },
       "sleep"},
  };
  for (const auto& c : cases) {
    ProgramStart start = sleeper();
    c.set(start);
    auto child = start_child(start);
    ASSERT_OK(child) << c.name;
    EXPECT_EQ(c.seen(child->pid()), c.expected) << c.name;
  }
}

// A setting the child cannot take fails the start with the system's text, whether it is
// refused while the settings are made or in the child before the program runs.
TEST(Process, AFailingSettingFailsTheStartWithTheSystemsText) {
  Pipe closed;
  const int closed_fd = closed.read_end.get();
  // closed_fd keeps the number of a read end closed here, so the child's dup2 from it fails with
  // EBADF.
  closed.read_end.reset();
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  // Descriptors must lie below the soft limit, so dup2 onto the limit itself fails with EBADF. The
  // min keeps a very large limit within int.
  const int beyond_limit = static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 30));
  struct Case {
    const char* name;
    std::function<void(ProgramStart&)> set;
    int err;
  } cases[] = {
      {"a folder that does not exist", [](ProgramStart& s) { s.folder = "/nonexistent/folder"; }, ENOENT},
      {"a folder that is a file", [](ProgramStart& s) { s.folder = "/bin/sleep"; }, ENOTDIR},
      {"an empty folder name", [](ProgramStart& s) { s.folder = ""; }, ENOENT},
      {"a closed descriptor as stdin", [&](ProgramStart& s) { s.in = StdStream::descriptor(closed_fd); },
       EBADF},
      {"a negative descriptor as stdout", [](ProgramStart& s) { s.out = StdStream::descriptor(-1); }, EBADF},
      {"a descriptor beyond the limit",
       [&](ProgramStart& s) {
         // The source descriptor 0 is open, so only the target number is out of range.
         s.passed.push_back({0, beyond_limit});
       },
       EBADF},
      {"a program that does not exist", [](ProgramStart& s) { s.path = "/nonexistent/program"; }, ENOENT},
      {"a program that is not executable", [](ProgramStart& s) { s.path = "/etc/passwd"; }, EACCES},
  };
  for (const auto& c : cases) {
    ProgramStart start = sleeper();
    c.set(start);
    auto child = start_child(start);
    ASSERT_FALSE(child.ok()) << c.name;
    // Folder and descriptor errors arise in the child before exec, yet posix_spawn reports them
    // the same way as exec's own errors.
    EXPECT_EQ(child.error(), system_error_text(c.err)) << c.name;
  }
}

// The grandchild is no child of ours: only a signal to the whole group reaches it.
TEST(Process, KillingTheGroupReachesAGrandchild) {
  Pipe report;
  // sh starts sleep in the background, prints its pid and waits for it, so the grandchild stays in
  // the group that sh leads.
  auto child = start_child({.path = "/bin/sh",
                            .argv = {"sh", "-c", "sleep 600 & echo $!; wait"},
                            .out = StdStream::descriptor(report.write_end.get()),
                            .grouping = Grouping::own_group});
  ASSERT_OK(child);
  report.write_end.reset();
  char text[32] = {};
  ASSERT_GT(::read(report.read_end.get(), text, sizeof text - 1), 0) << "the grandchild's id";
  // echo ends the id with a newline, where stoi stops reading.
  const pid_t grandchild = std::stoi(text);
  // The shell waits for it, so the id cannot have been reused yet.
  UniqueFd grandchild_ended = pidfd_of(grandchild);
  ASSERT_TRUE(grandchild_ended) << system_error_text(errno);
  // The grandchild is alive before the kill, so its later end comes from kill_group.
  ASSERT_FALSE(ends_within(grandchild_ended.get(), std::chrono::milliseconds(0)));

  // SIGKILL sent to the negated pid reaches both sh and its sleep, because they share the group.
  child->kill_group();
  EXPECT_TRUE(ends_within(grandchild_ended.get(), generous)) << "waiting for the grandchild to end";
  ASSERT_TRUE(child->wait_for(generous)) << "waiting for the child to end";
  EXPECT_TRUE(WIFSIGNALED(*child->status()));
  EXPECT_EQ(WTERMSIG(*child->status()), SIGKILL);
}

TEST(Process, WaitForReturnsWhenTheChildEndsOrTheTimeoutPasses) {
  auto quick = start_child({.path = "/bin/sh", .argv = {"sh", "-c", "exit 3"}});
  ASSERT_OK(quick);
  // exit 3 ends at once, and wait_for collects it, so status() holds the wait status.
  ASSERT_TRUE(quick->wait_for(generous)) << "waiting for exit 3";
  EXPECT_TRUE(WIFEXITED(*quick->status()));
  EXPECT_EQ(WEXITSTATUS(*quick->status()), 3);

  ProgramStart group_leader = sleeper();
  // kill_group signals the group whose id is the child's pid, and that group exists only when the
  // child leads it.
  group_leader.grouping = Grouping::own_group;
  auto slow = start_child(group_leader);
  ASSERT_OK(slow);
  // The 1 ms timeout passes with sleep still running, so nothing is collected.
  EXPECT_FALSE(slow->wait_for(std::chrono::milliseconds(1)));
  EXPECT_FALSE(slow->status());
  EXPECT_TRUE(testing::alive(slow->pid()));
  slow->kill_group();
  ASSERT_TRUE(slow->wait_for(generous)) << "waiting for the killed child";
  EXPECT_EQ(WTERMSIG(*slow->status()), SIGKILL);
}

// The owner that goes takes a child still running with it, and collects it; a released child
// runs on.
TEST(Process, TheOwnerEndsAndCollectsItsChildUnlessReleased) {
  pid_t ended_pid = -1;
  UniqueFd ended;
  {
    auto child = start_child(sleeper());
    ASSERT_OK(child);
    ended_pid = child->pid();
    // The pidfd is opened while the owner still holds the child uncollected, so the id cannot have
    // been reused.
    ended = pidfd_of(ended_pid);
    ASSERT_TRUE(ended);
  }
  // The Child destructor ran end(), so the process has already ended by here.
  EXPECT_TRUE(ends_within(ended.get(), std::chrono::milliseconds(0)));
  // waitpid fails because end() already collected the child.
  EXPECT_EQ(::waitpid(ended_pid, nullptr, WNOHANG), -1) << "collected already";

  pid_t released = -1;
  {
    auto child = start_child(sleeper());
    ASSERT_OK(child);
    // After release the destructor does nothing, so the test has to kill and collect this sleep
    // itself.
    released = child->release();
  }
  EXPECT_TRUE(testing::alive(released));
  ::kill(released, SIGKILL);
  // Collecting the child here keeps it from outliving the test as a zombie.
  EXPECT_EQ(::waitpid(released, nullptr, 0), released);
}

TEST(Process, RunProgramSaysHowTheProgramEnded) {
  struct Case {
    ProgramStart start;
    std::string failure;  // empty: success
  } cases[] = {
      {{.path = "/bin/sh", .argv = {"sh", "-c", "exit 0"}}, ""},
      {{.path = "/bin/sh", .argv = {"sh", "-c", "exit 4"}}, "/bin/sh exited with status 4"},
      {{.path = "/bin/sh", .argv = {"sh", "-c", "kill -9 $$"}}, "/bin/sh ended by signal 9"},
      {{.path = "true", .search_path = true}, ""},
      {{.path = "true"}, "true: " + system_error_text(ENOENT)},
      {{.path = "/bin/true", .folder = "/nonexistent"}, "/bin/true: " + system_error_text(ENOENT)},
  };
  for (const auto& c : cases) {
    auto ran = run_program(c.start);
    // A start failure is prefixed with the path and ": ", while an exit failure begins with the
    // path itself, such as "/bin/sh exited with status 4".
    EXPECT_EQ(ran.ok() ? "" : ran.error(), c.failure) << c.start.path;
  }
}

}  // namespace
}  // namespace mirtel
