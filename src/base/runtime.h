// The asynchronous task runtime: a pool of task workers and a separate pool for blocking work.
#pragma once

#include <cstddef>
#include <exception>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace mirtel {

class Runtime {
 public:
  Runtime(std::size_t workers, std::size_t blocking_threads)
      : workers_(workers), blocking_(blocking_threads) {}
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime() {
    workers_.join();
    blocking_.join();
  }

  // Abandons the work not yet done; joining then returns without waiting for it.
  void stop() {
    workers_.stop();
    blocking_.stop();
  }

  asio::any_io_executor executor() { return workers_.get_executor(); }
  asio::any_io_executor blocking_executor() { return blocking_.get_executor(); }

  // Starts a task that nobody waits for. An exception escaping it is dropped.
  template <class Awaitable>
  void spawn_detached(Awaitable task) {
    asio::co_spawn(executor(), std::move(task), asio::detached);
  }

  // Runs fn on the blocking pool and resumes the caller with its result. An exception thrown
  // by fn reaches the caller. A plain function, not a coroutine: GCC 12 destroys temporaries
  // passed by value to a coroutine inside a co_await expression twice.
  template <class F>
  auto run_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    return asio::co_spawn(
        blocking_executor(), [f = std::move(fn)]() mutable -> asio::awaitable<R> { co_return f(); },
        asio::use_awaitable);
  }

 private:
  asio::thread_pool workers_;
  asio::thread_pool blocking_;
};

}  // namespace mirtel
