// Reads lines from a pipe through one 8192-byte buffer, so bytes that arrive together with a
// line stay buffered for the next read. A line longer than the bound is skipped whole, so no
// writer can make the reader hold more than that.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "base/outcome.h"
#include "base/unique_fd.h"

namespace mirtel {

class LineReader {
 public:
  static constexpr std::size_t buffer_size = 8192;
  static constexpr std::size_t default_max_line = std::size_t{256} << 20;
  // A line buffer larger than this is given back once its line has been used.
  static constexpr std::size_t kept_capacity = std::size_t{64} << 10;
  // Frees the buffer of a line larger than kept_capacity; true when it did.
  static bool release_if_large(std::string& line);
  using Deadline = std::chrono::steady_clock::time_point;

  enum class Status {
    line,       // a line was read (ended by a line feed, or the last bytes before the end)
    too_long,   // a line longer than the bound was read and dropped
    end,        // the output ended before another byte came
    failed,     // reading failed
    timed_out,  // the deadline passed before the line was complete
    none,       // (take_line, fill) nothing complete yet; read again when the pipe is readable
  };

  // Reads fd, which is made non-blocking: reads take only what is there. Fails with the
  // system's text when it cannot be made so.
  static Outcome<LineReader> open(UniqueFd fd, std::size_t max_line = default_max_line);

  int fd() const { return fd_.get(); }
  bool is_open() const { return static_cast<bool>(fd_); }
  void close() { fd_.reset(); }

  // The next complete line (without its line feed and a carriage return just before it) among
  // the bytes read so far: line, too_long or none.
  Status take_line(std::string& line);
  // Once the output has ended: the bytes after the last line feed, as the last line: line,
  // too_long or end when there are none.
  Status take_rest(std::string& line);
  // One read into the empty buffer: line (bytes came), end, failed or none (nothing there yet).
  Status fill();

  // Waits for the next line until the deadline; on_wait(timeout) waits for the pipe instead of
  // a plain poll when given (it answers poll's result: > 0 when the pipe is readable).
  Status read_line(std::string& line, std::optional<Deadline> deadline = std::nullopt,
                   const std::function<int(int)>& on_wait = {});

 private:
  LineReader(UniqueFd fd, std::size_t max_line);

  // Hands the line collected in partial_ over.
  void take_partial(std::string& line);

  UniqueFd fd_;
  std::size_t max_line_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::string partial_;  // the start of a line whose line feed has not come yet
  bool partial_too_long_ = false;
};
void PrintTo(LineReader::Status status, std::ostream* os);  // for a failed test

}  // namespace mirtel
