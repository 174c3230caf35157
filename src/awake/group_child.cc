#include "awake/group_child.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <utility>

#include "base/spawn_support.h"

extern char** environ;

namespace mirtel {

std::optional<GroupChild> GroupChild::start(const std::vector<std::string>& argv) {
  if (argv.empty() || !argv[0].starts_with('/')) return std::nullopt;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // The process ignores SIGPIPE; the child gets the default back and an empty signal mask.
  SpawnAttributes attributes;
  attributes.new_process_group();
  SpawnActions actions;
  actions.null_stdio();
  // No inherited descriptor may keep another child's pipe open for as long as this one lives.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

  pid_t pid;
  if (posix_spawn(&pid, args[0], actions.get(), attributes.get(), args.data(), environ) != 0) {
    return std::nullopt;
  }
  return GroupChild(pid);
}

GroupChild::GroupChild(GroupChild&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

GroupChild& GroupChild::operator=(GroupChild&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

void GroupChild::release() {
  if (pid_ <= 0) return;
  // The child is not reaped before this point, so its id (and its group's) cannot have been
  // reused, even when it has already ended. The child itself is killed by id as well, in case
  // it has left the group: the wait below must not block on a live process.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace mirtel
