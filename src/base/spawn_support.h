// RAII holders for posix_spawn's settings.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

namespace mirtel {

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

  // The child's fd opens /dev/null: read-only for standard input, write-only otherwise.
  void to_null(int fd) {
    posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Standard input, output and error all on /dev/null.
  void null_stdio() {
    for (int fd = 0; fd <= 2; ++fd) to_null(fd);
  }

 private:
  posix_spawn_file_actions_t actions_;
};

// Children start with SIGPIPE at its default action (the application ignores it) and with no
// signal blocked, whichever thread starts them.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attr_);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(&attr_, &mask);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

  // The child leads a process group of its own, so that the whole group can be signalled.
  void new_process_group() {
    short flags = 0;
    posix_spawnattr_getflags(&attr_, &flags);
    posix_spawnattr_setpgroup(&attr_, 0);
    posix_spawnattr_setflags(&attr_, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
  }

  // The child leads a session of its own: no signal meant for ours reaches it.
  void new_session() {
    short flags = 0;
    posix_spawnattr_getflags(&attr_, &flags);
    posix_spawnattr_setflags(&attr_, static_cast<short>(flags | POSIX_SPAWN_SETSID));
  }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace mirtel
