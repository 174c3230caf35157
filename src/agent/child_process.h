// A started child process that leads a process group of its own: its id, a descriptor that
// becomes readable when it ends, and whether it has been collected. It is collected as soon as
// it ends, while the rest of its group may go on serving its output; the group is signalled
// until its I/O thread has seen the output end as well. Once the leader is collected, its pid
// stays taken while any member of its group lives. A process not collected when its last
// holder goes is killed with its group and collected then.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>

#include "base/outcome.h"
#include "base/process.h"

namespace mirtel {

class ChildProcess {
 public:
  // Starts the program, which must lead a process group of its own; fails with the system's
  // text.
  static Outcome<std::shared_ptr<ChildProcess>> start(const ProgramStart& start);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return child_.pid(); }
  // Readable once the process has ended (collected or not).
  int ended_fd() const { return child_.ended_fd(); }

  // Whether the bridge runs: the process has not ended, or its I/O thread still serves output
  // that the rest of its group writes. Asks without waiting; an ended process is collected. A
  // failed query counts as running.
  bool running();
  // SIGKILL to the whole process group unless it has ended entirely; a failure to send is
  // ignored.
  void kill();
  // Collects the process if it has ended; true once collected. Never waits.
  bool collect();
  // The I/O thread has seen the output end and collected the process: nothing of the group is
  // signalled from now on.
  void finished();

 private:
  explicit ChildProcess(Child child) : child_(std::move(child)) {}

  std::mutex mutex_;
  Child child_;  // guarded by mutex_, but for its id and descriptor
  bool finished_ = false;
};

}  // namespace mirtel
