/*
 * Tests both ends of the handover. A shell started by start_and_await_up writes down which
 * descriptors it holds and what the channel variable says, then says it is up through the
 * descriptor that variable names. take_up_channel is tried against each kind of descriptor the
 * variable may name, and the one channel it takes carries the word to the other end of its pipe.
 */
#include "base/handover.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "expect_ok.h"
#include "fake_app.h"
#include "read_file.h"
#include "scoped_env.h"

namespace mirtel {
namespace {

using testing::read_file;
using testing::TempDir;

// The new process gets its channel as descriptor 3 and the variable that names it, whatever
// this process's own variable said, and nothing else of ours.
TEST(Handover, TheNewProcessHasItsChannelAndOnlyTheStandardStreams) {
  TempDir dir;
  const auto report = dir.path() / "report";
  // Both leak ends stay open while the shell starts, so they would show in its report if they were
  // passed on.
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);  // without close-on-exec, as a careless library would open it
  auto up = [&] {
    testing::ScopedEnv updated(up_channel_variable,
                               "7");  // as a process that was itself started by an update
    // The shell sends its output to the report ($0), lists its descriptors on one line, prints the
    // variable, writes up to the descriptor the variable names and then sleeps, so it is still
    // running when the wait ends.
    return start_and_await_up(
        "/bin/sh",
        {"sh", "-c",
         "exec > \"$0\"; ls /proc/$$/fd | sort -n | tr '\\n' ' '; echo; env | grep '^" +
             std::string(up_channel_variable) + "='; echo up >&$" + up_channel_variable + "; exec sleep 600",
         report.string()});
  }();
  ::close(leak[0]);
  ::close(leak[1]);
  ASSERT_OK(up);
  ::kill(-*up, SIGKILL);
  ::waitpid(*up, nullptr, 0);
  std::istringstream lines(read_file(report));
  std::string fds, variable;
  std::getline(lines, fds);
  std::getline(lines, variable);
  // The trailing space comes from tr.
  EXPECT_EQ(fds, "0 1 2 3 ");
  // The variable names 3, not the 7 this process had set.
  EXPECT_EQ(variable, std::string(up_channel_variable) + "=3");
}

TEST(Handover, TheChannelIsTakenOnlyWhenItIsAPipe) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<std::string()> value;  // opens what the variable names; nullopt-like "" unsets
    bool taken;
  };
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const int file = ::open((dir.path() / "f").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(file, 0);
  // Only the write end of a pipe is taken; everything else leaves the channel empty.
  const Case cases[] = {
      {"not set", [] { return std::string(); }, false},
      {"a pipe", [&] { return std::to_string(pipe_ends[1]); }, true},
      {"a regular file", [&] { return std::to_string(file); }, false},
      {"standard output", [] { return std::string("1"); }, false},
      {"not a number", [] { return std::string("3x"); }, false},
      {"closed", [] { return std::string("999"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string value = c.value();
    // An empty value unsets the variable, which is the case where nobody waits.
    testing::ScopedEnv named(up_channel_variable, value.empty() ? nullptr : value.c_str());
    UniqueFd channel = take_up_channel();
    EXPECT_EQ(static_cast<bool>(channel), c.taken);
    EXPECT_EQ(std::getenv(up_channel_variable), nullptr) << "the variable would reach our children";
    if (channel) {
      // Close-on-exec, so children started later never inherit the channel.
      EXPECT_EQ(::fcntl(channel.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      // say_up closes the write end along with the channel, so only the read end and the file are
      // closed after the loop.
      say_up(std::move(channel));
      char heard[8] = {};
      EXPECT_EQ(::read(pipe_ends[0], heard, sizeof heard), 3);
      EXPECT_STREQ(heard, "up\n");
    }
  }
  ::close(pipe_ends[0]);
  ::close(file);
}

}  // namespace
}  // namespace mirtel
