// Starting child processes and owning them: what to start, and one owner of a started child
// that can signal its group, wait for it with a timeout and collect it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "base/unique_fd.h"

namespace mirtel {

// Where one of the child's standard streams comes from.
struct StdStream {
  enum class Kind { inherit, null_device, descriptor };
  Kind kind = Kind::inherit;
  int fd = -1;  // with descriptor: this process's descriptor, duplicated onto the stream

  static StdStream inherit() { return {}; }
  // /dev/null: read-only for standard input, write-only for the others.
  static StdStream null_device() { return {Kind::null_device, -1}; }
  static StdStream descriptor(int fd) { return {Kind::descriptor, fd}; }
};

// This process's descriptor fd becomes descriptor as in the child (close-on-exec cleared).
struct PassedFd {
  int fd = -1;
  int as = -1;
};

enum class Grouping {
  inherit,      // in this process's group and session
  own_group,    // leads a process group of its own, so that the whole group can be signalled
  own_session,  // leads a session of its own: no signal meant for ours reaches it
};

// A program to start. Every child starts with SIGPIPE at its default action (the application
// ignores it) and with no signal blocked, whichever thread starts it.
struct ProgramStart {
  std::string path{};               // the program; a bare name is looked up in PATH with search_path
  std::vector<std::string> argv{};  // from argv[0] on; empty: path alone
  std::optional<std::vector<std::string>> environment{};  // "NAME=value"; none: this process's
  std::optional<std::string> folder{};                    // working folder; none: this process's
  StdStream in{}, out{}, err{};
  Grouping grouping = Grouping::inherit;
  std::vector<PassedFd> passed{};
  bool close_others = false;  // every descriptor above the standard and passed ones is closed
  bool search_path = false;
  int busy_retries = 0;  // starts tried again, 20 ms apart, while the file is busy
};

// A started child of this process, collected at the latest when its owner goes: a child not
// yet collected then is killed with its group first. One thread at a time uses it.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { end(); }

  pid_t pid() const { return pid_; }
  // Readable once the child has ended (collected or not).
  int ended_fd() const { return pidfd_.get(); }
  // The wait status once collected.
  std::optional<int> status() const { return status_; }

  // Collects the child if it has ended; true once collected. Never waits.
  bool collect();
  // Waits until the child ends, at most timeout, and collects it; true once collected.
  bool wait_for(std::chrono::milliseconds timeout);
  // Waits for the child to end and collects it; answers its wait status.
  Outcome<int> wait();
  // SIGKILL to the child's process group; a failure to send is ignored. The group's id stays
  // taken while the child is not collected, or while any member of its group lives.
  void kill_group();
  // Unless collected: SIGKILL to the group and to the child itself (in case it left the
  // group), then collects it.
  void end();
  // Lets the child run on, never collected by this owner; answers its id.
  pid_t release();

 private:
  friend Outcome<Child> start_child(const ProgramStart& start);
  Child(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::optional<int> status_;
};

// Starts the program; fails with the system's text when a setting cannot be made, the program
// cannot be started (missing, not executable, a working folder or descriptor that the child
// cannot take) or no descriptor can watch its end.
Outcome<Child> start_child(const ProgramStart& start);

// "<name> ended by signal N" or "<name> exited with status N" for a wait status, or nothing
// for an exit with status 0.
std::optional<std::string> exit_failure(const std::string& name, int status);

}  // namespace mirtel
