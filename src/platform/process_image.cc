#include "platform/process_image.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/executable_path.h"
#include "base/spawn_support.h"

extern char** environ;

namespace mirtel::platform {

ProcessImage current_process_image() {
  ProcessImage image;
  if (auto executable = executable_path()) image.executable = executable->string();
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    image.args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return image;
}

Outcome<pid_t> start_process_image(const ProcessImage& image) {
  std::vector<char*> argv;
  for (const auto& arg : image.args) argv.push_back(const_cast<char*>(arg.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(image.executable.c_str()));
  argv.push_back(nullptr);
  SpawnAttributes attributes;
  attributes.new_session();
  SpawnActions actions;
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  // The process is started once exec has succeeded: posix_spawn reports exec's own error.
  pid_t pid = 0;
  const int err =
      posix_spawn(&pid, image.executable.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (err != 0) return fail(system_error_text(err));
  return pid;
}

Outcome<void> keeps_running(pid_t pid, std::chrono::milliseconds window) {
  const auto until = std::chrono::steady_clock::now() + window;
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) {
      if (WIFSIGNALED(status)) return fail(std::string("it ended at once: ") + ::strsignal(WTERMSIG(status)));
      return fail("it ended at once with status " + std::to_string(WEXITSTATUS(status)));
    }
    if (ended < 0 && errno != EINTR) return fail(system_error_text(errno));
    if (std::chrono::steady_clock::now() >= until) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace mirtel::platform
