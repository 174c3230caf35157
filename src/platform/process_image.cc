/*
 * Records this process's executable and arguments from /proc and starts that image again through
 * the base launchers.
 */
#include "platform/process_image.h"

#include <fstream>
#include <iterator>

#include "base/executable_path.h"
#include "base/handover.h"

namespace mirtel::platform {

ProcessImage current_process_image() {
  ProcessImage image;
  // An executable that cannot be resolved leaves the field empty.
  if (auto executable = executable_path()) image.executable = executable->string();
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  // cmdline ends each argument with a NUL: "sh\0-c\0" (size 6) yields "sh" (start 3), then "-c"
  // (start 6), and the final NUL ends the loop without adding an empty argument.
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    image.args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return image;
}

Outcome<pid_t> start_process_image(const ProcessImage& image) {
  return start_in_new_session(image.executable, image.args);
}

Outcome<pid_t> start_and_await_up(const ProcessImage& image, std::chrono::milliseconds bound) {
  return mirtel::start_and_await_up(image.executable, image.args, bound);
}

}  // namespace mirtel::platform
