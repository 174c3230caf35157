// A started child process: its id, and whether it has been collected. A pid is signalled only
// while it is known not to be collected, under the same lock, so a recycled pid is never hit.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>

namespace mirtel {

class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Asks without waiting; an ended process is collected. A failed query counts as running.
  bool running();
  // SIGKILL unless the exit status is already collected; a failure to send is ignored.
  void kill();
  // Blocks until the process has ended, then collects it (unless someone else already did).
  void reap_after_exit();
 private:
  const pid_t pid_;
  std::mutex mutex_;
  std::optional<int> status_;  // set once collected
};

}  // namespace mirtel
