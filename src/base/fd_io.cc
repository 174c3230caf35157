/*
 * Loops over write and fsync until they finish, retrying EINTR and turning other errors into
 * system error text.
 */
#include "base/fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace mirtel {

Outcome<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    // A zero-byte write is turned into EIO so that the loop cannot spin forever.
    if (n == 0) return fail(system_error_text(EIO));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Outcome<void> sync_to_disk(int fd) {
  while (::fsync(fd) != 0)
    if (errno != EINTR) return fail(system_error_text(errno));
  return {};
}

}  // namespace mirtel
