#include "platform/process_image.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace mirtel::platform {

ProcessImage current_process_image() {
  ProcessImage image;
  std::error_code ec;
  image.executable = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    image.args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return image;
}

int exec_image(const ProcessImage& image) {
  std::vector<char*> argv;
  for (const auto& arg : image.args) argv.push_back(const_cast<char*>(arg.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(image.executable.c_str()));
  argv.push_back(nullptr);
  execv(image.executable.c_str(), argv.data());
  return errno;
}

}  // namespace mirtel::platform
