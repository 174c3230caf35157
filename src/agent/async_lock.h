// A lock with one permit whose waiters are suspended coroutines, not blocked threads.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/held_handler.h"

namespace mirtel {

class AsyncLock {
 public:
  // Holds the permit; releasing hands it to the longest waiter.
  class Guard {
   public:
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (lock_) lock_->release();
    }

   private:
    AsyncLock* lock_;
  };

  AsyncLock() = default;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  asio::awaitable<Guard> acquire();

 private:
  bool try_take();
  void release();

  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::unique_ptr<HeldHandler<>>> waiters_;
};

}  // namespace mirtel
