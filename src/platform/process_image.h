// The executable and arguments this process started with, kept for a restart.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/outcome.h"

namespace mirtel::platform {

struct ProcessImage {
  std::string executable;  // resolved at start, before an update can replace the file
  std::vector<std::string> args;
};

// Reads /proc/self/exe and /proc/self/cmdline.
ProcessImage current_process_image();

// Starts image as a new process in a session of its own, with this process's environment and
// standard streams and no other descriptor, with default signal handling; answers its process
// id. Fails with the system's text when the executable cannot be started (missing, not
// executable, not a program for this machine).
Outcome<pid_t> start_process_image(const ProcessImage& image);

// Starts image as start_process_image does, and waits until it says that it is up, at most
// bound; when it ends or stays silent until then, ends it and fails with how. Answers the
// process id of the process that came up.
Outcome<pid_t> start_and_await_up(const ProcessImage& image, std::chrono::milliseconds bound);

}  // namespace mirtel::platform
