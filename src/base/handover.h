// Handing over to an updated version: the old process starts the new one and keeps the previous
// executable until the new process says that it is up. The new process finds the pipe to say
// so on in its environment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "base/unique_fd.h"

namespace mirtel {

// Names the descriptor, in the new process, that it writes to once it is up.
inline constexpr const char* up_channel_variable = "MIRTEL_UP_FD";

// Under the heaviest load seen, a window takes seconds to open; this leaves a wide margin.
inline constexpr std::chrono::seconds up_bound{60};

// Starts executable with args as a new process in a session of its own, with this process's
// environment, the standard streams and no other descriptor, and default signal handling;
// answers its process id. With up_channel set, that descriptor goes along as descriptor 3 and
// the environment names it. Fails with the system's text when the executable cannot be started.
Outcome<pid_t> start_in_new_session(const std::string& executable, const std::vector<std::string>& args,
                                    int up_channel = -1);

// Starts executable as above and waits until it says that it is up, at most bound. When it
// ends first, closes its channel or stays silent, its whole session is ended and the failure
// says how. On success the process runs on.
Outcome<pid_t> start_and_await_up(const std::string& executable, const std::vector<std::string>& args,
                                  std::chrono::milliseconds bound = up_bound);

// In the new process: the channel its starter waits on, taken out of the environment so that
// no child inherits it; empty when nobody waits. Call at start, before any child exists.
UniqueFd take_up_channel();

// Tells the starter that this process is up, and closes the channel.
void say_up(UniqueFd channel);

}  // namespace mirtel
