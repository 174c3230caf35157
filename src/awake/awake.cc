#include "awake/awake.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "folder/key.h"

namespace mirtel {
namespace {

// Idle sleep stays blocked while "tail" waits for process pid (ours) to end. Both programs are
// named by absolute path: the inhibitor would look a bare name up through PATH.
std::vector<std::string> keep_awake_command(const std::string& program, pid_t pid) {
  return {program,
          "--what=idle",
          "--who=Mirtel",
          "--why=Агент Mirtel работает",
          "--mode=block",
          "/usr/bin/tail",
          "--pid=" + std::to_string(pid),
          "-f",
          "/dev/null"};
}

}  // namespace

Awake::Awake(std::string program) : program(std::move(program)) {}

Awake::~Awake() { stop_awake(child); }

Outcome<void> set_awake(const std::string& key, bool on, Folders& folders, Awake& awake) {
  if (auto k = check_key(folders, key); !k) return k;
  std::lock_guard lock(awake.child_mutex);
  if (!on) {
    stop_awake(awake.child);
  } else if (!awake.child) {
    // A child that cannot start leaves the slot empty; the next call tries again.
    awake.child = GroupChild::start(keep_awake_command(awake.program, ::getpid()));
  }
  return {};
}

void stop_awake(std::optional<GroupChild>& slot) { slot.reset(); }

void release_awake(Awake& awake) {
  std::lock_guard lock(awake.child_mutex);
  stop_awake(awake.child);
}

CommandResult agent_awake(Folders& folders, Awake& awake, const std::string& key, bool on) {
  auto done = set_awake(key, on, folders, awake);
  if (!done) return CommandResult::failure(done.error());
  return CommandResult::null();
}

}  // namespace mirtel
