// Suspends a coroutine until a callback-style operation reports one bool: a one-shot channel
// from whichever thread runs the callback back to the coroutine's executor.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace mirtel::update {

// Holds the suspended coroutine until the answer comes. When every copy of the callback is
// gone without an answer, the answer is false: it can no longer arrive.
template <class Handler>
class AnswerSlot {
 public:
  explicit AnswerSlot(Handler handler)
      : work_(asio::make_work_guard(asio::get_associated_executor(handler))),
        handler_(std::move(handler)) {}
  AnswerSlot(const AnswerSlot&) = delete;
  AnswerSlot& operator=(const AnswerSlot&) = delete;
  ~AnswerSlot() { deliver(false); }

  void deliver(bool answer) {
    std::optional<Handler> handler;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return;
      handler.emplace(std::move(*handler_));
      handler_.reset();
    }
    auto executor = asio::get_associated_executor(*handler);
    asio::post(executor, [h = std::move(*handler), answer]() mutable { std::move(h)(answer); });
    work_.reset();
  }

 private:
  std::mutex mutex_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
  std::optional<Handler> handler_;
};

// start is called with a copyable callback void(bool); the coroutine resumes on its own
// executor with the first value passed to it.
template <class Start>
asio::awaitable<bool> await_answer(Start start) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [](auto handler, Start start) {
        auto slot = std::make_shared<AnswerSlot<decltype(handler)>>(std::move(handler));
        start([slot](bool answer) { slot->deliver(answer); });
      },
      asio::use_awaitable, std::move(start));
}

}  // namespace mirtel::update
