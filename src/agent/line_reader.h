// Reads lines from a pipe through one 8192-byte buffer, so bytes that arrive together with a
// line stay buffered for the next read.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "lib/unique_fd.h"

namespace mirtel {

class LineReader {
 public:
  static constexpr std::size_t buffer_size = 8192;
  using Deadline = std::chrono::steady_clock::time_point;

  enum class Status {
    line,       // a line was read (ended by a line feed, or the last bytes before the end)
    end,        // the output ended before another byte came
    failed,     // reading failed
    timed_out,  // the deadline passed before the line was complete
  };

  explicit LineReader(UniqueFd fd) : fd_(std::move(fd)), buffer_(new char[buffer_size]) {}

  // The line without its line feed and a carriage return just before it.
  Status read_line(std::string& line, std::optional<Deadline> deadline = std::nullopt);
  void close() { fd_.reset(); }

 private:
  Status fill(std::optional<Deadline> deadline);

  UniqueFd fd_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace mirtel
