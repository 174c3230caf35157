#include "platform/process_image.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace mirtel::platform {
namespace {

TEST(ProcessImage, NamesThisExecutableAndItsArguments) {
  auto image = current_process_image();
  EXPECT_EQ(image.executable, std::filesystem::read_symlink("/proc/self/exe").string());
  ASSERT_FALSE(image.args.empty());
  EXPECT_EQ(std::filesystem::path(image.args[0]).filename(), std::filesystem::path(image.executable).filename());
}

TEST(ProcessImage, ExecRunsTheImageWithItsOwnArguments) {
  struct Case {
    ProcessImage image;
    int status;  // the child's exit status; 127 when exec itself failed
  } cases[] = {
      {{"/bin/sh", {"sh", "-c", "exit \"$1\"", "sh", "7"}}, 7},
      {{"/bin/sh", {"sh", "-c", "[ \"$1\" = 'a b' ] && exit 3", "sh", "a b"}}, 3},
      {{"/nonexistent/mirtel", {"mirtel"}}, 127},
  };
  for (const auto& c : cases) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      exec_image(c.image);
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.image.executable;
  }
}

}  // namespace
}  // namespace mirtel::platform
