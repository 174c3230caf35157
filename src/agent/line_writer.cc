/*
 * Keeps a bridge's input pipe fed without ever blocking the caller. write_line writes straight to
 * the pipe while the queue is empty and queues only the unwritten rest. It wakes the I/O thread
 * through an eventfd when the queue goes from empty to non-empty. The I/O thread waits on wake_fd
 * and fd_with_queued_lines, calls write_queued to continue lines in order, and calls
 * drop_if_closed to free what close left behind. One mutex guards the pipe, the queue, its byte
 * count and the dropped tags.
 */
#include "agent/line_writer.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/free_memory.h"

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

// Freeing this much is worth a walk over the heap to give it back.
constexpr std::size_t worth_releasing = std::size_t{1} << 20;

}  // namespace

Outcome<std::shared_ptr<LineWriter>> LineWriter::open(UniqueFd fd) {
  // Non-blocking, so that neither wake nor clear_wake can hold up its caller.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail(system_error_text(errno));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Non-blocking writes let write_line return instead of waiting on a bridge that stops reading.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return fail(system_error_text(errno));
  // Built with new because the constructor is private, which make_shared cannot reach.
  return std::shared_ptr<LineWriter>(new LineWriter(std::move(fd), std::move(wake)));
}

void LineWriter::wake() {
  const std::uint64_t one = 1;
  // An eventfd write adds to a counter, so several wakes before the thread clears it collapse into
  // one readable state.
  [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void LineWriter::clear_wake() {
  std::uint64_t count = 0;
  // Reading resets the counter to zero; when nothing was written, the non-blocking read fails and
  // that is ignored.
  [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &count, sizeof count);
}

LineWriter::Result LineWriter::write_line(std::string tag, std::string line) {
  std::unique_lock lock(mutex_);
  if (!fd_) return Result::failed;
  // The check comes before this line is counted, so one line can push queued_bytes_ past the
  // limit; only later lines are refused.
  if (queued_bytes_ >= max_queued_bytes) return Result::full;
  std::size_t done = 0;
  // Writing directly only while nothing waits keeps the order: a line can never overtake a partly
  // written one ahead of it.
  if (queue_.empty()) {
    // Nothing is ahead of this line: write what the pipe takes now, leave only a rest.
    switch (write_some(fd_.get(), line, done)) {
      case WriteResult::written: return Result::taken;
      case WriteResult::failed: return Result::failed;
      case WriteResult::would_block: break;
    }
  }
  // The I/O thread already waits for room when something was queued before.
  const bool first = queue_.empty();
  // Only the unwritten rest is counted. A 100-byte line of which the pipe took 30 adds 70, which
  // is what write_queued subtracts as it writes.
  queued_bytes_ += line.size() - done;
  queue_.push_back({std::move(tag), std::move(line), done});
  lock.unlock();
  // The wake is sent after unlocking, so the woken thread does not at once block on the mutex.
  if (first) wake();
  return Result::taken;
}

void LineWriter::close() {
  {
    std::lock_guard lock(mutex_);
    // Resetting under the lock makes write_line and write_queued see the closed pipe at their next
    // check; the wake then lets the I/O thread run drop_if_closed.
    fd_.reset();
  }
  wake();
}

int LineWriter::fd_with_queued_lines() {
  std::lock_guard lock(mutex_);
  return queue_.empty() ? -1 : fd_.get();
}

std::vector<std::string> LineWriter::write_queued() {
  std::vector<std::string> failed;
  std::size_t freed = 0;
  {
    std::lock_guard lock(mutex_);
    while (fd_ && !queue_.empty()) {
      Queued& front = queue_.front();
      const std::size_t before = front.done;
      const WriteResult result = write_some(fd_.get(), front.line, front.done);
      // Only the bytes written by this call are subtracted, since done may already have been
      // advanced by write_line or an earlier call.
      queued_bytes_ -= front.done - before;
      if (result == WriteResult::would_block) break;
      if (result == WriteResult::failed) {
        // A failed line's rest will never go out, so its bytes leave the count and its tag is
        // reported; the loop moves on to the next line.
        queued_bytes_ -= front.line.size() - front.done;
        failed.push_back(std::move(front.tag));
      }
      freed += front.line.size();
      queue_.pop_front();
    }
  }
  // The trim runs after the lock is released, so writers do not wait through the heap walk.
  if (freed >= worth_releasing) give_back_free_memory();
  return failed;
}

void LineWriter::drop_if_closed() {
  std::deque<Queued> dropped;
  {
    std::lock_guard lock(mutex_);
    if (fd_ || queue_.empty()) return;
    dropped.swap(queue_);
    for (Queued& q : dropped) dropped_.push_back(std::move(q.tag));
    queued_bytes_ = 0;
  }
  // The lines are freed outside the lock before the trim gives their pages back.
  dropped.clear();
  give_back_free_memory();
}

std::vector<std::string> LineWriter::unwritten_tags() {
  // Closing first means drop_if_closed moves every still-queued tag into dropped_. Tags of lines
  // that failed in write_queued were answered there instead.
  close();
  drop_if_closed();
  std::lock_guard lock(mutex_);
  // exchange empties dropped_, so a second call answers only lines dropped since the first.
  return std::exchange(dropped_, {});
}

}  // namespace mirtel
