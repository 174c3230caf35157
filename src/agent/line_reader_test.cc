/*
 * Checks LineReader's setup and its handling of oversized lines on real pipes. One test refuses
 * fcntl's F_SETFL with EPERM and expects open to fail with that error's system text. Another
 * confirms that the descriptor gains O_NONBLOCK, so a fill with nothing there returns none. The
 * last one feeds lines from a writer thread through a bound of 100 bytes and checks each status in
 * order.
 */
#include "agent/line_reader.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "expect_ok.h"
#include "refuse_syscall.h"

namespace mirtel {
namespace {

// A reader whose pipe stays blocking could block where its users assume it cannot: it is not
// made at all, and says why.
TEST(LineReaderOpen, FailsWithTheSystemsTextWhenThePipeCannotBeMadeNonBlocking) {
  // Every outcome becomes a string, so the single comparison below tells a refused set, an open
  // that succeeded and a missing pipe apart.
  const std::string answer = testing::with_refused_call(SYS_fcntl, F_SETFL, EPERM, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("no pipe");
    // Holding the write end open keeps the read end from reporting the end of the pipe.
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
  // The write end is kept open, so the fill below finds the pipe empty but not ended.
  auto reader = LineReader::open(UniqueFd(fds[0]));
  ASSERT_OK(reader);
  EXPECT_NE(::fcntl(reader->fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(reader->fill(), LineReader::Status::none) << "a read with nothing there must not wait";
}

// A line longer than the bound is dropped whole, however long; the lines around it are read.
TEST(LineReaderTest, LineLongerThanTheBoundIsSkipped) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd write_end(fds[1]);
  auto opened = LineReader::open(UniqueFd(fds[0]), 100);
  ASSERT_OK(opened);
  LineReader& reader = *opened;
  std::thread writer([&] {
    // With a bound of 100: the 100 x's sit exactly at the bound and are read. The 50,000 y's span
    // several 8192-byte buffers and are dropped. second\r\n loses its \r. The final 101 z's have
    // no line feed and come back from take_rest as too_long.
    const std::string bytes = "first\n" + std::string(100, 'x') + "\n" + std::string(50'000, 'y') +
                              "\nsecond\r\n" + std::string(101, 'z');
    for (std::size_t done = 0; done < bytes.size();) {
      // Writes are looped because the pipe takes only part of the 50,000-byte run until read_line
      // drains it.
      done += static_cast<std::size_t>(::write(write_end.get(), bytes.data() + done, bytes.size() - done));
    }
    // Closing the write end lets the read after the trailing z's report end.
    write_end.reset();
  });
  using Status = LineReader::Status;
  const std::pair<Status, std::string> expected[] = {
      {Status::line, "first"}, {Status::line, std::string(100, 'x')},
      {Status::too_long, ""},  {Status::line, "second"},
      {Status::too_long, ""},  {Status::end, ""},
  };
  for (const auto& [status, text] : expected) {
    std::string line;
    EXPECT_EQ(reader.read_line(line), status) << text.substr(0, 10);
    if (status == Status::line) {
      EXPECT_EQ(line, text);
    }
  }
  writer.join();
}

}  // namespace
}  // namespace mirtel
