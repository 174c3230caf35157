/*
 * Grants the single permit at once when it is free; otherwise acquire queues the suspended
 * coroutine's handler, and release completes the oldest one while held_ stays set throughout.
 */
#include "agent/async_lock.h"

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

namespace mirtel {

bool AsyncLock::try_take() {
  std::lock_guard lock(mutex_);
  if (held_) return false;
  held_ = true;
  return true;
}

asio::awaitable<AsyncLock::Guard> AsyncLock::acquire() {
  if (try_take()) co_return Guard(this);
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        std::unique_lock lock(mutex_);
        auto held = hold_handler<>(std::move(handler));
        // Checked again under the mutex: a release after try_take failed would otherwise leave
        // this waiter queued with nobody to wake it.
        if (!held_) {
          held_ = true;
          lock.unlock();
          held->complete();
          return;
        }
        waiters_.push_back(std::move(held));
      },
      asio::use_awaitable);
  co_return Guard(this);
}

void AsyncLock::release() {
  std::unique_ptr<HeldHandler<>> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next->complete();  // the permit passes straight to the waiter
}

}  // namespace mirtel
