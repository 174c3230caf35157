#include "agent/ffmpeg_lookup.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/spawn_support.h"

extern char** environ;

namespace mirtel {

bool ffmpeg_on_path() {
  SpawnActions actions;
  actions.to_null(STDOUT_FILENO);
  actions.to_null(STDERR_FILENO);
  SpawnAttributes attributes;

  char which[] = "which";
  char ffmpeg[] = "ffmpeg";
  char* argv[] = {which, ffmpeg, nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, which, actions.get(), attributes.get(), argv, environ) != 0) return false;

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace mirtel
