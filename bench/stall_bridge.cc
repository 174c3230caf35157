// The bridge that window_stall_bench talks to. Run as: stall_bridge <mode> <root>.
// Greets, then answers each request line {"id":...} with {"id":...,"size":<line length>}. It
// reads its input slowly once a line has passed a mebibyte (64 KiB every 2 ms, about 32 MB/s),
// as a busy bridge would. A request whose "do" is "flood" first raises its output pipe to 1 MiB
// and writes lines that answer nothing, as fast as it can, for three seconds.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "write_stdout.h"

namespace {

using mirtel::testing::write_all;

// The text of a string member near the start of the line (members come sorted, "do" and "id"
// before any padding).
std::string member(const std::string& line, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const auto at = line.find(key);
  if (at == std::string::npos || at > 4096) return "";
  const auto from = at + key.size();
  const auto to = line.find('"', from);
  return to == std::string::npos ? "" : line.substr(from, to - from);
}

void flood() {
  fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
  const std::string noise = "{\"note\":\"" + std::string(4000, 'n') + "\"}\n";
  std::string block;
  while (block.size() < (1 << 20)) block += noise;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < end) write_all(block);
}

}  // namespace

int main() {
  write_all("{\"shell\":\"bench\"}\n");
  std::string line;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] != '\n') {
        line.push_back(buffer[i]);
        continue;
      }
      if (member(line, "do") == "flood") flood();
      write_all("{\"id\":\"" + member(line, "id") + "\",\"size\":" + std::to_string(line.size()) + "}\n");
      line.clear();
      line.shrink_to_fit();
    }
    if (line.size() > (1 << 20)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}
