#include "agent/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mirtel {

LineReader::Status LineReader::fill(std::optional<Deadline> deadline) {
  if (deadline) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Status::timed_out;
      pollfd p{fd_.get(), POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
      if (r > 0) break;
      if (r < 0 && errno != EINTR) return Status::failed;
    }
  }
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer_.get(), buffer_size);
    if (n > 0) {
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
      return Status::line;
    }
    if (n == 0) return Status::end;
    if (errno != EINTR) return Status::failed;
  }
}

LineReader::Status LineReader::read_line(std::string& line, std::optional<Deadline> deadline) {
  line.clear();
  for (;;) {
    if (begin_ == end_) {
      const Status s = fill(deadline);
      if (s == Status::end) return line.empty() ? Status::end : Status::line;
      if (s != Status::line) return s;
    }
    const char* start = buffer_.get() + begin_;
    const std::size_t avail = end_ - begin_;
    if (const void* nl = std::memchr(start, '\n', avail)) {
      const std::size_t len = static_cast<const char*>(nl) - start;
      line.append(start, len);
      begin_ += len + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return Status::line;
    }
    line.append(start, avail);
    begin_ = end_;
  }
}

}  // namespace mirtel
