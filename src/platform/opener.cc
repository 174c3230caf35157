#include "platform/opener.h"

#include <cerrno>
#include <sys/wait.h>

#include "base/spawn_support.h"

extern char** environ;

namespace mirtel::platform {

Outcome<void> run_opener(const std::string& program, const std::string& url) {
  SpawnActions actions;
  actions.null_stdio();
  // The application ignores SIGPIPE and the shell may block signals; the child starts clean.
  SpawnAttributes attributes;
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int err = posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv, environ);
  if (err != 0) return fail(program + ": " + system_error_text(err));

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(program + ": " + system_error_text(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFSIGNALED(status)) return fail(program + " ended by signal " + std::to_string(WTERMSIG(status)));
  return fail(program + " exited with status " + std::to_string(WEXITSTATUS(status)));
}

}  // namespace mirtel::platform
