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

// A program that ends as soon as it is started (a library it needs is missing, it crashes in
// its first steps) has not really started. Waits up to window for the started process pid to
// end; fails with how it ended if it did.
Outcome<void> keeps_running(pid_t pid, std::chrono::milliseconds window);

}  // namespace mirtel::platform
