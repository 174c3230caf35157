// Suspends a coroutine until a callback-style operation reports one bool: a one-shot channel
// from whichever thread runs the callback back to the coroutine's executor.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_awaitable.hpp>

#include "base/held_handler.h"
#include "base/one_shot.h"

namespace mirtel {

// start is called with a copyable callback void(bool); the coroutine resumes on its own
// executor with the first value passed to it. When every copy of the callback is gone without
// an answer, the answer is false: it can no longer arrive.
template <class Start>
asio::awaitable<bool> await_answer(Start start) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [](auto handler, Start start) {
        // The copies of the callback may be called from any thread; the slot lets one through.
        struct Slot {
          explicit Slot(OneShotSender<bool> sender) : sender(std::move(sender)) {}
          std::mutex mutex;
          OneShotSender<bool> sender;
        };
        // The coroutine's executor keeps running until the answer is on its way.
        auto work = std::make_shared<decltype(asio::make_work_guard(asio::get_associated_executor(handler)))>(
            asio::make_work_guard(asio::get_associated_executor(handler)));
        std::shared_ptr<HeldHandler<bool>> held = hold_handler<bool>(std::move(handler));
        auto slot = std::make_shared<Slot>(OneShotSender<bool>([held, work](bool answer) {
          held->complete(answer);
          work->reset();
        }));
        start([slot](bool answer) {
          std::lock_guard lock(slot->mutex);
          slot->sender.send(answer);
        });
      },
      asio::use_awaitable, std::move(start));
}

}  // namespace mirtel
