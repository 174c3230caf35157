// Writes whole lines to a bridge's standard input in the order they were given. A line goes out
// at once as far as the pipe takes it; the rest waits in a queue that the process's I/O thread
// writes as the pipe makes room. write_line never blocks, so a process that stops reading
// delays only its own lines, and the bytes it leaves unread are bounded.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "base/unique_fd.h"

namespace mirtel {

class LineWriter {
 public:
  // While this many bytes wait unwritten, further lines are refused. One line may be larger.
  static constexpr std::size_t max_queued_bytes = std::size_t{64} << 20;

  enum class Result { taken, failed, full };

  // Takes the pipe's write end; fails with the system's text when it cannot be set up.
  static Outcome<std::shared_ptr<LineWriter>> open(UniqueFd fd);

  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Writes line, or queues what the pipe does not take now: taken. failed when the pipe is
  // closed or the write failed, full while max_queued_bytes wait; nothing is queued then.
  Result write_line(std::string tag, std::string line);
  // Closes the pipe. The lines still queued are dropped by the I/O thread (drop_if_closed), so
  // that freeing them costs the caller nothing.
  void close();

  // For the I/O thread: readable after a line was queued or the pipe was closed; clear it
  // before looking at the queue.
  int wake_fd() const { return wake_.get(); }
  void clear_wake();
  // The pipe to wait on for room, or -1 when nothing is queued.
  int fd_with_queued_lines();
  // Writes queued lines as far as the pipe takes them; answers the tags of lines that failed.
  std::vector<std::string> write_queued();
  // Once closed: frees the queued lines and gives the memory back; their tags are kept for
  // unwritten_tags.
  void drop_if_closed();
  // Closes the pipe; the tags of every line that was never written whole.
  std::vector<std::string> unwritten_tags();

 private:
  struct Queued {
    std::string tag;
    std::string line;
    std::size_t done = 0;  // bytes of line already written
  };

  LineWriter(UniqueFd fd, UniqueFd wake) : fd_(std::move(fd)), wake_(std::move(wake)) {}
  void wake();

  std::mutex mutex_;
  UniqueFd fd_;  // non-blocking; closed by close()
  const UniqueFd wake_;
  std::deque<Queued> queue_;
  std::size_t queued_bytes_ = 0;  // unwritten bytes in queue_
  std::vector<std::string> dropped_;
};

}  // namespace mirtel
