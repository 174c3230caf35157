#include "base/run_program.h"

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

extern char** environ;

namespace mirtel {

Outcome<void> run_program(const std::string& program, const std::vector<std::string>& args,
                          SpawnActions& actions, RunRules rules) {
  // Runtime threads block every signal and the application ignores SIGPIPE; the child starts
  // with neither.
  SpawnAttributes attributes;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int err = 0;
  // A file just written can be busy for a moment while another thread's child, forked before
  // the write was closed, has not yet executed its program.
  for (int attempt = 0;; ++attempt) {
    err = rules.search_path
              ? posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ)
              : posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
    if (err != ETXTBSY || attempt >= rules.busy_retries) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (err != 0) return fail(program + ": " + system_error_text(err));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(program + ": " + system_error_text(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFSIGNALED(status)) return fail(program + " ended by signal " + std::to_string(WTERMSIG(status)));
  return fail(program + " exited with status " + std::to_string(WEXITSTATUS(status)));
}

}  // namespace mirtel
