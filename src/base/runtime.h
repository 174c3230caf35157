// The asynchronous task runtime: a pool of task workers and a separate pool for blocking work.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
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

  // Runs step on the blocking pool and resumes the caller with its result. An exception thrown
  // by step reaches the caller. The step stays the caller's and is taken by reference only:
  // GCC 12 destroys a temporary inside a co_await expression twice, so a step must be a named
  // object (a temporary does not compile) and nothing that owns memory is moved across.
  template <class F>
  auto run_blocking(F& step) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      auto on_pool = [&step]() -> asio::awaitable<void> {
        step();
        co_return;
      };
      co_await asio::co_spawn(blocking_executor(), on_pool, asio::use_awaitable);
    } else {
      // The pool passes results through default-constructed slots, which an Outcome has not;
      // an optional carries it across.
      auto on_pool = [&step]() -> asio::awaitable<std::optional<R>> { co_return std::optional<R>(step()); };
      std::optional<R> result = co_await asio::co_spawn(blocking_executor(), on_pool, asio::use_awaitable);
      co_return std::move(*result);
    }
  }

 private:
  asio::thread_pool workers_;
  asio::thread_pool blocking_;
};

}  // namespace mirtel
