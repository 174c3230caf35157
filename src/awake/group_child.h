// A child process that leads a process group of its own, with its standard streams on the
// null device. Releasing it kills the whole group and reaps the child, so whatever the child
// started goes with it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace mirtel {

class GroupChild {
 public:
  // Starts argv[0], which must be an absolute path (nothing is looked up through PATH); nothing
  // when it is not or when the program cannot start.
  static std::optional<GroupChild> start(const std::vector<std::string>& argv);

  GroupChild(GroupChild&& other) noexcept;
  GroupChild& operator=(GroupChild&& other) noexcept;
  GroupChild(const GroupChild&) = delete;
  GroupChild& operator=(const GroupChild&) = delete;
  ~GroupChild() { release(); }

  pid_t pid() const { return pid_; }

 private:
  explicit GroupChild(pid_t pid) : pid_(pid) {}
  // SIGKILL to the group, then wait for the child; errors of both are of no use and ignored.
  void release();

  pid_t pid_ = -1;
};

}  // namespace mirtel
