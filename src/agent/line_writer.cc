#include "agent/line_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace mirtel {

struct LineWriter::Shared {
  std::mutex mutex;
  std::condition_variable wake_idle;
  std::deque<std::pair<std::string, std::string>> queue;  // tag, line (or its unwritten rest)
  bool busy = false;    // the thread is writing a line it took from the queue
  bool closed = false;
  UniqueFd fd;          // the pipe, non-blocking
  UniqueFd wake;        // eventfd, readable once closed: breaks a wait for room in the pipe
  FailureHandler on_failure;
};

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

// Writes the whole line, waiting for room; false when it failed or the writer was closed.
bool write_all(LineWriter::Shared& shared, const std::string& line, bool& closed) {
  std::size_t done = 0;
  for (;;) {
    switch (write_some(shared.fd.get(), line, done)) {
      case WriteResult::written:
        return true;
      case WriteResult::failed:
        return false;
      case WriteResult::would_block:
        break;
    }
    pollfd fds[2] = {{shared.fd.get(), POLLOUT, 0}, {shared.wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
    if (fds[1].revents != 0) {
      closed = true;
      return false;
    }
  }
}

void run_writer(std::shared_ptr<LineWriter::Shared> shared) {
  for (;;) {
    std::pair<std::string, std::string> item;
    {
      std::unique_lock lock(shared->mutex);
      shared->busy = false;
      shared->wake_idle.wait(lock, [&] { return shared->closed || !shared->queue.empty(); });
      if (shared->closed) return;
      item = std::move(shared->queue.front());
      shared->queue.pop_front();
      shared->busy = true;
    }
    bool closed = false;
    if (write_all(*shared, item.second, closed)) continue;
    if (closed) return;
    {
      // After a stop the process is killed and its waiters hear of that from the reader.
      std::lock_guard lock(shared->mutex);
      if (shared->closed) return;
    }
    shared->on_failure(item.first);
  }
}

}  // namespace

Outcome<std::unique_ptr<LineWriter>> LineWriter::start(UniqueFd fd, FailureHandler on_failure) {
  auto shared = std::make_shared<Shared>();
  shared->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!shared->wake) return fail(system_error_text(errno));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return fail(system_error_text(errno));
  shared->fd = std::move(fd);
  shared->on_failure = std::move(on_failure);
  try {
    std::thread(run_writer, shared).detach();
  } catch (const std::system_error& e) {
    return fail(system_error_text(e.code().value()));
  }
  return std::unique_ptr<LineWriter>(new LineWriter(std::move(shared)));
}

LineWriter::~LineWriter() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    shared_->queue.clear();
  }
  shared_->wake_idle.notify_one();
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(shared_->wake.get(), &one, sizeof one);
}

void LineWriter::write_line(std::string tag, std::string line) {
  std::unique_lock lock(shared_->mutex);
  if (shared_->queue.empty() && !shared_->busy && !shared_->closed) {
    // Nothing is ahead of this line: write what the pipe takes now, without waiting for room,
    // and leave only a rest to the thread.
    std::size_t done = 0;
    switch (write_some(shared_->fd.get(), line, done)) {
      case WriteResult::written:
        return;
      case WriteResult::would_block:
        line.erase(0, done);
        break;
      case WriteResult::failed:
        lock.unlock();
        shared_->on_failure(tag);
        return;
    }
  }
  shared_->queue.emplace_back(std::move(tag), std::move(line));
  lock.unlock();
  shared_->wake_idle.notify_one();
}

}  // namespace mirtel
