/*
 * Splits a non-blocking pipe's bytes into lines. fill reads one chunk into the fixed buffer.
 * take_line scans that buffer from begin_ to end_ for a line feed and appends what it passes to
 * partial_. take_rest hands over the leftover bytes once the pipe has ended. read_line loops over
 * these and waits with poll, or with the caller's on_wait, between reads. A line may gather in
 * partial_ across any number of buffers. Once it passes max_line_, its bytes are thrown away until
 * its line feed comes, so memory stays bounded by max_line_ plus one buffer.
 */
#include "agent/line_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mirtel {

Outcome<LineReader> LineReader::open(UniqueFd fd, std::size_t max_line) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Both the read and the set of the flags must succeed; errno from whichever fcntl failed gives
  // the text.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return fail(system_error_text(errno));
  return LineReader(std::move(fd), max_line);
}

LineReader::LineReader(UniqueFd fd, std::size_t max_line)
    : fd_(std::move(fd)), max_line_(max_line), buffer_(new char[buffer_size]) {}

LineReader::Status LineReader::take_line(std::string& line) {
  if (begin_ == end_) return Status::none;
  const char* start = buffer_.get() + begin_;
  const std::size_t avail = end_ - begin_;
  const char* feed = static_cast<const char*>(std::memchr(start, '\n', avail));
  const std::size_t length = feed ? static_cast<std::size_t>(feed - start) : avail;
  // The whole line so far is counted, not just this chunk. With max_line 100, 60 bytes already in
  // partial_ plus 50 here makes 110, so the line is marked and partial_'s memory is freed at once
  // instead of growing until the line feed.
  if (!partial_too_long_ && partial_.size() + length > max_line_) {
    partial_too_long_ = true;
    std::string().swap(partial_);
  }
  if (!partial_too_long_) partial_.append(start, length);
  // The line feed is consumed too, so the next call starts on the following line. Without a feed
  // all avail bytes are used, begin_ reaches end_, and the buffer is empty for fill.
  begin_ += feed ? length + 1 : length;
  if (!feed) return Status::none;
  // Clearing the flag here lets the line after a dropped one be collected normally.
  if (std::exchange(partial_too_long_, false)) return Status::too_long;
  take_partial(line);
  // Only one carriage return, right before the feed, is removed, so CRLF lines read like LF lines;
  // the bound above still counted it.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return Status::line;
}

LineReader::Status LineReader::take_rest(std::string& line) {
  // Unlike take_line, a carriage return at the end of these unterminated bytes is kept.
  if (std::exchange(partial_too_long_, false)) return Status::too_long;
  if (partial_.empty()) return Status::end;
  take_partial(line);
  return Status::line;
}

void LineReader::take_partial(std::string& line) {
  line.swap(partial_);
  // The line's old buffer comes back here; a long one is not kept for the next line.
  if (!release_if_large(partial_)) partial_.clear();
}

bool LineReader::release_if_large(std::string& line) {
  // A buffer of up to 64 KiB is kept for reuse; a larger one is swapped with an empty string to
  // free it.
  if (line.capacity() <= kept_capacity) return false;
  std::string().swap(line);
  return true;
}

LineReader::Status LineReader::fill() {
  if (!fd_) return Status::end;
  for (;;) {
    // Each read overwrites the buffer from its start. It relies on take_line having used up every
    // byte, which is the case whenever take_line returned none.
    const ssize_t n = ::read(fd_.get(), buffer_.get(), buffer_size);
    if (n > 0) {
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
      // line here only means that bytes arrived; they may not hold a complete line yet.
      return Status::line;
    }
    if (n == 0) return Status::end;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return Status::none;
    return Status::failed;
  }
}

LineReader::Status LineReader::read_line(std::string& line, std::optional<Deadline> deadline,
                                         const std::function<int(int)>& on_wait) {
  for (;;) {
    if (const Status s = take_line(line); s != Status::none) return s;
    int timeout = -1;
    if (deadline) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Status::timed_out;
      // ceil rounds up, so a deadline 0.4 ms away waits 1 ms instead of spinning with a timeout of
      // 0. The clamp keeps poll's int timeout from overflowing on far deadlines.
      timeout = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    int r = 0;
    if (on_wait) {
      r = on_wait(timeout);
    } else {
      pollfd fd{fd_.get(), POLLIN, 0};
      r = ::poll(&fd, 1, timeout);
    }
    if (r < 0 && errno != EINTR) return Status::failed;
    // Interrupted and timed-out waits go round again; the deadline check at the top then ends a
    // wait whose time is up.
    if (r <= 0) continue;
    // none after a readable wait means there was nothing to read after all. end flushes an
    // unterminated last line before end is reported.
    switch (fill()) {
      case Status::line:
      case Status::none: break;
      case Status::end: return take_rest(line);
      default: return Status::failed;
    }
  }
}

}  // namespace mirtel
