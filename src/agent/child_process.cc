#include "agent/child_process.h"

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

bool ChildProcess::collect_locked() {
  if (status_) return true;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  status_ = status;
  return true;
}

bool ChildProcess::collect() {
  std::lock_guard lock(mutex_);
  return collect_locked();
}

bool ChildProcess::running() {
  std::lock_guard lock(mutex_);
  collect_locked();  // an ended leader is collected on the way
  return !finished_;
}

void ChildProcess::kill() {
  std::lock_guard lock(mutex_);
  if (!finished_) ::kill(-pid_, SIGKILL);
}

void ChildProcess::finished() {
  std::lock_guard lock(mutex_);
  finished_ = collect_locked();
}

}  // namespace mirtel
