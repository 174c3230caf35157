#include "agent/line_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mirtel {

LineReader::LineReader(UniqueFd fd, std::size_t max_line)
    : fd_(std::move(fd)), max_line_(max_line), buffer_(new char[buffer_size]) {
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
}

LineReader::Status LineReader::take_line(std::string& line) {
  if (begin_ == end_) return Status::none;
  const char* start = buffer_.get() + begin_;
  const std::size_t avail = end_ - begin_;
  const char* feed = static_cast<const char*>(std::memchr(start, '\n', avail));
  const std::size_t length = feed ? static_cast<std::size_t>(feed - start) : avail;
  if (!partial_too_long_ && partial_.size() + length > max_line_) {
    partial_too_long_ = true;
    std::string().swap(partial_);
  }
  if (!partial_too_long_) partial_.append(start, length);
  begin_ += feed ? length + 1 : length;
  if (!feed) return Status::none;
  if (std::exchange(partial_too_long_, false)) return Status::too_long;
  line.swap(partial_);
  partial_.clear();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return Status::line;
}

LineReader::Status LineReader::take_rest(std::string& line) {
  if (std::exchange(partial_too_long_, false)) return Status::too_long;
  if (partial_.empty()) return Status::end;
  line.swap(partial_);
  partial_.clear();
  return Status::line;
}

LineReader::Status LineReader::fill() {
  if (!fd_ || left_ == std::size_t{0}) return Status::end;
  const std::size_t want = std::min(buffer_size, left_.value_or(buffer_size));
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer_.get(), want);
    if (n > 0) {
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
      if (left_) *left_ -= end_;
      return Status::line;
    }
    if (n == 0) return Status::end;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return left_ ? Status::end : Status::none;
    return Status::failed;
  }
}

void LineReader::writer_ended() {
  int in_pipe = 0;
  if (!fd_ || ::ioctl(fd_.get(), FIONREAD, &in_pipe) != 0 || in_pipe < 0) in_pipe = 0;
  left_ = static_cast<std::size_t>(in_pipe);
}

LineReader::Status LineReader::read_line(std::string& line, std::optional<Deadline> deadline, int ended_fd) {
  for (;;) {
    if (const Status s = take_line(line); s != Status::none) return s;
    if (!left_) {
      int timeout = -1;
      if (deadline) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Status::timed_out;
        timeout = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
      }
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {ended_fd, POLLIN, 0}};
      const int r = ::poll(fds, 2, timeout);
      if (r < 0 && errno != EINTR) return Status::failed;
      if (r <= 0) continue;
      if (fds[0].revents == 0) writer_ended();
    }
    switch (fill()) {
      case Status::line:
      case Status::none: break;
      case Status::end: return take_rest(line);
      default: return Status::failed;
    }
  }
}

}  // namespace mirtel
