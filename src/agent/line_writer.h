// Writes whole lines to a bridge's standard input in the order they were given. A line goes out
// at once as far as the pipe takes it; the rest waits in a queue that the process's I/O thread
// writes as the pipe makes room. write_line never blocks, so a process that stops reading
// delays only its own lines.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/outcome.h"
#include "base/unique_fd.h"

namespace mirtel {

class LineWriter {
 public:
  // Takes the pipe's write end; fails with the system's text when it cannot be set up.
  static Outcome<std::shared_ptr<LineWriter>> open(UniqueFd fd);

  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Writes line, or queues what the pipe does not take now. False when the pipe is closed or
  // the write failed; nothing of the line is queued then.
  bool write_line(std::string tag, std::string line);
  // Closes the pipe and drops the lines still queued; answers their tags.
  std::vector<std::string> close();

  // For the I/O thread: readable after a line was queued or the pipe was closed; clear it
  // before looking at the queue.
  int wake_fd() const { return wake_.get(); }
  void clear_wake();
  // The pipe to wait on for room, or -1 when nothing is queued.
  int fd_with_queued_lines();
  // Writes queued lines as far as the pipe takes them; answers the tags of lines that failed.
  std::vector<std::string> write_queued();

 private:
  LineWriter(UniqueFd fd, UniqueFd wake) : fd_(std::move(fd)), wake_(std::move(wake)) {}
  void wake();

  std::mutex mutex_;
  UniqueFd fd_;  // non-blocking; closed by close()
  const UniqueFd wake_;
  std::deque<std::pair<std::string, std::string>> queue_;  // tag, the line (or its unwritten rest)
};

}  // namespace mirtel
