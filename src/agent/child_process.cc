#include "agent/child_process.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>

namespace mirtel {

Outcome<std::shared_ptr<ChildProcess>> ChildProcess::adopt(pid_t pid) {
  // Through syscall(): this C library's declaration of pidfd_open lacks C linkage.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    const int err = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(system_error_text(err));
  }
  return std::shared_ptr<ChildProcess>(new ChildProcess(pid, std::move(pidfd)));
}

bool ChildProcess::collect_if_ended() {
  if (status_) return true;
  // Look without collecting: while the zombie stays, its pid and group id cannot be reused.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
    return false;
  }
  ::kill(-pid_, SIGKILL);
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  status_ = status;
  return true;
}

bool ChildProcess::running() {
  std::lock_guard lock(mutex_);
  return !collect_if_ended();
}

void ChildProcess::kill() {
  std::lock_guard lock(mutex_);
  if (!status_) ::kill(-pid_, SIGKILL);
}

void ChildProcess::reap_after_exit() {
  pollfd p{pidfd_.get(), POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(mutex_);
  collect_if_ended();
}

}  // namespace mirtel
