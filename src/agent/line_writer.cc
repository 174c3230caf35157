#include "agent/line_writer.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace mirtel {
namespace {

enum class WriteResult { written, would_block, failed };

// Writes what the pipe takes now; done counts the bytes written so far.
WriteResult write_some(int fd, const std::string& line, std::size_t& done) {
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      return WriteResult::would_block;
    } else {
      return WriteResult::failed;  // an error, or a write that took no bytes
    }
  }
  return WriteResult::written;
}

}  // namespace

Outcome<std::shared_ptr<LineWriter>> LineWriter::open(UniqueFd fd) {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail(system_error_text(errno));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return fail(system_error_text(errno));
  return std::shared_ptr<LineWriter>(new LineWriter(std::move(fd), std::move(wake)));
}

void LineWriter::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void LineWriter::clear_wake() {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &count, sizeof count);
}

bool LineWriter::write_line(std::string tag, std::string line) {
  std::unique_lock lock(mutex_);
  if (!fd_) return false;
  if (queue_.empty()) {
    // Nothing is ahead of this line: write what the pipe takes now, leave only a rest.
    std::size_t done = 0;
    switch (write_some(fd_.get(), line, done)) {
      case WriteResult::written: return true;
      case WriteResult::failed: return false;
      case WriteResult::would_block: line.erase(0, done); break;
    }
  }
  // The I/O thread already waits for room when something was queued before.
  const bool first = queue_.empty();
  queue_.emplace_back(std::move(tag), std::move(line));
  lock.unlock();
  if (first) wake();
  return true;
}

std::vector<std::string> LineWriter::close() {
  std::vector<std::string> dropped;
  {
    std::lock_guard lock(mutex_);
    fd_.reset();
    for (auto& [tag, line] : queue_) dropped.push_back(std::move(tag));
    queue_.clear();
  }
  wake();
  return dropped;
}

int LineWriter::fd_with_queued_lines() {
  std::lock_guard lock(mutex_);
  return queue_.empty() ? -1 : fd_.get();
}

std::vector<std::string> LineWriter::write_queued() {
  std::vector<std::string> failed;
  std::lock_guard lock(mutex_);
  while (fd_ && !queue_.empty()) {
    auto& [tag, line] = queue_.front();
    std::size_t done = 0;
    const WriteResult result = write_some(fd_.get(), line, done);
    if (result == WriteResult::would_block) {
      line.erase(0, done);
      break;
    }
    if (result == WriteResult::failed) failed.push_back(std::move(tag));
    queue_.pop_front();
  }
  return failed;
}

}  // namespace mirtel
