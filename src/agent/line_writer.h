// Writes whole lines to a bridge's standard input in the order they were given. A line goes out
// at once when the pipe has room; what does not fit waits for a thread of the writer's own.
// write_line never blocks, so a process that stops reading delays only its own lines.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lib/unique_fd.h"
#include "lib/outcome.h"

namespace mirtel {

class LineWriter {
 public:
  // Called with the tag of a line that could not be written (on the thread that found out).
  using FailureHandler = std::function<void(const std::string& tag)>;

  // Takes the pipe's write end; fails with the system's text when the thread cannot be made.
  static Outcome<std::unique_ptr<LineWriter>> start(UniqueFd fd, FailureHandler on_failure);

  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;
  // Lines not yet written are dropped and the pipe is closed, at once even if a write is stuck.
  ~LineWriter();

  void write_line(std::string tag, std::string line);

  struct Shared;

 private:
  explicit LineWriter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace mirtel
