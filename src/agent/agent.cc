/*
 * Tears down the runner's processes: the destructor runs stop_all, which stops every folder
 * session under sessions_mutex, then the clips session under clips_mutex, taking the two locks one
 * after the other and never together.
 */
#include "agent/agent.h"

#include <unistd.h>

namespace mirtel {

Agent::~Agent() { stop_all(*this); }

void stop_all(Agent& agent) {
  {
    std::lock_guard lock(agent.sessions_mutex);
    for (auto& [id, session] : agent.sessions) stop_session(std::move(session));
    agent.sessions.clear();
  }
  std::lock_guard lock(agent.clips_mutex);
  if (agent.clips) {
    Session session = std::move(*agent.clips);
    agent.clips.reset();
    stop_session(std::move(session));
  }
}

unsigned online_cores() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace mirtel
