#include "agent/child_process.h"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>

namespace mirtel {

bool ChildProcess::running() {
  std::lock_guard lock(mutex_);
  if (status_) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = status;
    return false;
  }
  return true;
}

void ChildProcess::kill() {
  std::lock_guard lock(mutex_);
  if (!status_) ::kill(pid_, SIGKILL);
}

void ChildProcess::reap_after_exit() {
  {
    std::lock_guard lock(mutex_);
    if (status_) return;
  }
  // Wait without collecting: the zombie keeps the pid reserved, so kill() stays safe meanwhile.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(mutex_);
  if (status_) return;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
}

}  // namespace mirtel
