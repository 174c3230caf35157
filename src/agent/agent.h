// The runner's shared state: the agent process of each project folder and the clips process.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "agent/async_lock.h"
#include "agent/session.h"

namespace mirtel {

// Lock order: start, then sessions_mutex or clips_mutex, then a process's PendingReplies mutex,
// then the lock of its input (held only for writes that do not block).
struct Agent {
  Agent() = default;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  ~Agent();  // stop_all

  std::mutex sessions_mutex;
  std::unordered_map<std::string, Session> sessions;  // by folder id as the page gave it
  AsyncLock start;                                    // one start, agent or clips, at a time
  std::mutex clips_mutex;
  std::optional<Session> clips;
  std::atomic<std::uint64_t> next_id{0};  // numbers every request, "r<n>" and "c<n>" alike
};

// Stops every agent process, then the clips process.
void stop_all(Agent& agent);

// Logical processors online; 1 when the system cannot tell.
unsigned online_cores();

}  // namespace mirtel
