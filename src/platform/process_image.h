// The executable and arguments this process started with, kept for a restart.
#pragma once

#include <string>
#include <vector>

namespace mirtel::platform {

struct ProcessImage {
  std::string executable;  // resolved at start, before an update can replace the file
  std::vector<std::string> args;
};

// Reads /proc/self/exe and /proc/self/cmdline.
ProcessImage current_process_image();

// Replaces the process with image. Returns only when exec fails, with the errno.
int exec_image(const ProcessImage& image);

}  // namespace mirtel::platform
