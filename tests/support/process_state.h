// What /proc tells about processes, for tests that check which processes are left and how
// they are grouped.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace mirtel::testing {

struct ProcessState {
  pid_t pid = 0;
  char state = 0;  // 'Z' for a zombie
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
};

// Reads a line of /proc/<pid>/stat; the command name in parentheses may hold anything.
inline std::optional<ProcessState> parse_process_state(const std::string& line) {
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 > line.size()) return std::nullopt;
  ProcessState s;
  s.pid = std::stoi(line);
  std::istringstream rest(line.substr(close + 2));
  if (!(rest >> s.state >> s.ppid >> s.pgrp >> s.session)) return std::nullopt;
  return s;
}

inline std::optional<ProcessState> process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  return parse_process_state(line);
}

// Running, not a zombie.
inline bool alive(pid_t pid) {
  const auto s = process_state(pid);
  return s && s->state != 'Z';
}

// Processes matching pred, zombies included unless only_alive.
inline std::vector<pid_t> processes(const std::function<bool(const ProcessState&)>& pred, bool only_alive) {
  std::vector<pid_t> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto s = process_state(std::stoi(name));
    if (s && pred(*s) && (!only_alive || s->state != 'Z')) found.push_back(s->pid);
  }
  return found;
}

// Children of this process, zombies included.
inline std::vector<pid_t> our_children() {
  return processes([](const ProcessState& s) { return s.ppid == ::getpid(); }, false);
}

}  // namespace mirtel::testing
