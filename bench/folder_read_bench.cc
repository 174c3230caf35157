// folder_read of 1,000 files of 4 KiB against a plain open/read/close loop over the same files,
// and the peak memory of a 64 MiB reply measured in a child process.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "folder/read_files.h"
#include "measure.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Fills the file with lowercase letters stepping by 7919 mod 26, so byte 0 is 'a' and byte 1 is
// 'p' (7919 % 26 = 15), then writes it in a single call.
void write_file(const fs::path& path, std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7919) % 26);
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  // A short write aborts instead of being retried, so every file the benchmark reads is known to
  // be complete.
  if (fd < 0 || ::write(fd, data.data(), size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fd);
}

// What a program without any rules would do: open, read to the end, close.
std::size_t plain_read(const fs::path& root, const std::vector<std::string>& paths) {
  // Every file's bytes go into one growing buffer, as a reply would hold them, and the total is
  // returned so the work cannot be skipped; a file that fails to open is passed over.
  std::vector<unsigned char> out;
  unsigned char buf[65536];
  for (const auto& p : paths) {
    int fd = ::open((root / p).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
    ::close(fd);
  }
  return out.size();
}

template <class F>
double time_ms(F f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ru_maxrss is a peak in KiB and only rises, so only the difference between two readings shows
// what a call added.
long max_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "mirtel-read-bench-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in the string in place, so tmpl then names the created directory.
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path root = fs::canonical(tmpl);

  // Ten directories of 100 files give 1,000 paths relative to root.
  std::vector<std::string> small;
  for (int d = 0; d < 10; ++d) {
    fs::create_directory(root / ("dir" + std::to_string(d)));
    for (int f = 0; f < 100; ++f) {
      small.push_back("dir" + std::to_string(d) + "/file" + std::to_string(f) + ".txt");
      write_file(root / small.back(), 4096);
    }
  }
  constexpr int rounds = 51;
  std::vector<double> plain_ms, read_ms;
  plain_read(root, small);  // warm the cache
  // Each round times the plain loop and then folder_read, so a change in load falls on both sides
  // alike.
  for (int i = 0; i < rounds; ++i) {
    plain_ms.push_back(time_ms([&] { plain_read(root, small); }));
    read_ms.push_back(time_ms([&] { (void)mirtel::read_files_blocking(root, small); }));
  }
  double p = median(plain_ms), r = median(read_ms);
  std::printf(
      "1,000 files of 4 KiB: plain loop %.3f ms   folder_read %.3f ms   ratio %.2f "
      "(goal <= 1.05)\n",
      p, r, r / p);

  // 16 files of 4 MiB: a reply of exactly 64 MiB of data.
  std::vector<std::string> big;
  fs::create_directory(root / "big");
  for (int i = 0; i < 16; ++i) {
    big.push_back("big/part" + std::to_string(i) + ".bin");
    // 4u << 20 is 4 MiB; 16 of them make the 64 MiB reply.
    write_file(root / big.back(), 4u << 20);
  }
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 1;
  pid_t child = ::fork();
  // The child starts the memory reading afresh, away from the buffers of the earlier rounds, and
  // sends its figures back over the pipe.
  if (child == 0) {
    long before = max_rss_kib();
    mirtel::Bytes reply = mirtel::read_files_blocking(root, big).value();
    long after = max_rss_kib();
    // Peak before, peak after and reply size travel as raw longs; parent and child are the same
    // program, so the layout matches.
    long result[3] = {before, after, static_cast<long>(reply.size())};
    if (::write(pipe_fds[1], result, sizeof result) != sizeof result) _exit(1);
    _exit(0);
  }
  long result[3] = {};
  if (::read(pipe_fds[0], result, sizeof result) != sizeof result) return 1;
  ::waitpid(child, nullptr, 0);
  double reply_mib = result[2] / 1048576.0;
  // The KiB difference becomes MiB: growth of 131072 KiB is 128 MiB, a ratio of 2.00 to a 64 MiB
  // reply, which misses the goal.
  double grown_mib = (result[1] - result[0]) / 1024.0;
  std::printf("64 MiB reply: %.1f MiB reply, peak memory grew %.1f MiB   ratio %.2f (goal < 2)\n", reply_mib,
              grown_mib, grown_mib / reply_mib);

  // Deletes the temporary tree with both file sets.
  fs::remove_all(root);
  return 0;
}
