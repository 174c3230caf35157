// A started child process that leads a process group of its own: its id, a descriptor that
// becomes readable when it ends, and whether it has been collected. The process (or its group)
// is signalled only while it is known not to be collected, under the same lock, so a recycled
// pid is never hit.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>

#include "base/outcome.h"
#include "base/unique_fd.h"

namespace mirtel {

class ChildProcess {
 public:
  // Takes a just-started child of this process that leads its own process group.
  static Outcome<std::shared_ptr<ChildProcess>> adopt(pid_t pid);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Readable once the process has ended (collected or not).
  int ended_fd() const { return pidfd_.get(); }

  // Asks without waiting; an ended process is collected. A failed query counts as running.
  bool running();
  // SIGKILL to the whole process group unless the process is collected; a failure to send is
  // ignored.
  void kill();
  // Blocks until the process has ended, then collects it (unless someone else already did).
  void reap_after_exit();

 private:
  ChildProcess(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  // Collects the process if it has ended, ending what is left of its group first: with the
  // process gone nothing could stop them, and they would keep its pipes open. True once collected.
  bool collect_if_ended();

  const pid_t pid_;
  const UniqueFd pidfd_;
  std::mutex mutex_;
  std::optional<int> status_;  // set once collected
};

}  // namespace mirtel
