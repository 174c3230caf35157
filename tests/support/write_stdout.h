// Writing whole lines to standard output, for the small stand-in programs the tests and
// benchmarks start; a program that cannot write ends with status 3.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace mirtel::testing {

inline void write_all(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(3);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace mirtel::testing
