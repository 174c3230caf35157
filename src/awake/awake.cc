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

// Nothing when the program is not named by absolute path or cannot start.
std::optional<Child> start_inhibitor(std::vector<std::string> argv) {
  if (!argv[0].starts_with('/')) return std::nullopt;
  std::string path = argv[0];
  auto child = start_child({.path = std::move(path),
                            .argv = std::move(argv),
                            .in = StdStream::null_device(),
                            .out = StdStream::null_device(),
                            .err = StdStream::null_device(),
                            .grouping = Grouping::own_group,
                            .close_others = true});
  if (!child) return std::nullopt;
  return std::move(*child);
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
    awake.child = start_inhibitor(keep_awake_command(awake.program, ::getpid()));
  }
  return {};
}

void stop_awake(std::optional<Child>& slot) { slot.reset(); }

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
