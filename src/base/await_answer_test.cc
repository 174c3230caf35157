#include "base/await_answer.h"

#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/runtime.h"

namespace mirtel {
namespace {

using Callback = std::function<void(bool)>;

// Awaits an answer on a runtime's worker; act gets the callback (on the worker) and answers,
// keeps or drops it. Tells the answer and whether the coroutine resumed on the worker.
std::string awaited(const std::function<void(Callback)>& act) {
  std::promise<std::string> done;
  auto result = done.get_future();
  {
    Runtime runtime(1, 1);
    auto task = [&]() -> asio::awaitable<void> {
      const auto worker = std::this_thread::get_id();
      const bool answer = co_await await_answer([&act](Callback callback) { act(std::move(callback)); });
      done.set_value(std::string(answer ? "true" : "false") +
                     (std::this_thread::get_id() == worker ? " on the worker" : " elsewhere"));
    };
    runtime.spawn_detached(task());
    // Leaving the scope joins the runtime: it must not wait for a copy of the callback that
    // outlives the answer.
    result.wait();
  }
  return result.get();
}

TEST(AwaitAnswer, ResumesOnItsExecutorWithTheFirstAnswer) {
  Callback kept;
  EXPECT_EQ(awaited([&](Callback callback) {
              kept = callback;
              std::thread([callback] {
                callback(true);
                callback(false);  // reaches nobody
              }).join();
            }),
            "true on the worker");
}

TEST(AwaitAnswer, ACallbackDroppedUnansweredAnswersFalse) {
  EXPECT_EQ(awaited([](Callback callback) { std::thread([dropped = std::move(callback)] {}).join(); }),
            "false on the worker");
}

}  // namespace
}  // namespace mirtel
