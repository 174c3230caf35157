#include "agent/line_reader.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "refuse_syscall.h"

namespace mirtel {
namespace {

// A reader whose pipe stays blocking could block where its users assume it cannot: it is not
// made at all, and says why.
TEST(LineReaderOpen, FailsWithTheSystemsTextWhenThePipeCannotBeMadeNonBlocking) {
  const std::string answer = testing::with_refused_call(SYS_fcntl, F_SETFL, EPERM, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("no pipe");
    UniqueFd write_end(fds[1]);
    auto reader = LineReader::open(UniqueFd(fds[0]));
    return reader.ok() ? std::string("opened") : reader.error();
  });
  EXPECT_EQ(answer, system_error_text(EPERM));
}

TEST(LineReaderOpen, MakesThePipeNonBlocking) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd write_end(fds[1]);
  auto reader = LineReader::open(UniqueFd(fds[0]));
  ASSERT_TRUE(reader.ok()) << reader.error();
  EXPECT_NE(::fcntl(reader->fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(reader->fill(), LineReader::Status::none) << "a read with nothing there must not wait";
}

}  // namespace
}  // namespace mirtel
