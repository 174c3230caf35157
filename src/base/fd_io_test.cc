/*
 * Checks that write_all delivers every byte through a pipe that takes it in pieces, and that it
 * reports the system's text for a failed write.
 */
#include "base/fd_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "expect_ok.h"

namespace mirtel {
namespace {

TEST(WriteAll, WritesEverythingThroughPartialWrites) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  // More than a pipe holds, so the writer is taken in pieces while the reader drains it.
  const std::string data(1 << 20, 'x');
  std::string got;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(read_end.get(), buffer, sizeof buffer)) > 0)
      got.append(buffer, static_cast<std::size_t>(n));
  });
  const Outcome<void> written = write_all(write_end.get(), data);
  // Closing the write end gives the reader end of file, so its loop ends and join returns.
  write_end.reset();
  // Joined before the checks, so got is complete.
  reader.join();
  EXPECT_OK(written);
  EXPECT_EQ(got.size(), data.size());
}

TEST(WriteAll, AnswersTheSystemErrorText) {
  // /dev/null opened for reading only, so a write fails with EBADF.
  UniqueFd read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(read_only);
  const Outcome<void> written = write_all(read_only.get(), "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), system_error_text(EBADF));
}

}  // namespace
}  // namespace mirtel
