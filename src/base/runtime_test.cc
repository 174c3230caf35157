#include "base/runtime.h"

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/outcome.h"

namespace mirtel {
namespace {

// Counts every object made and destroyed, so a capture destroyed twice shows as one more
// destruction than constructions.
struct Tally {
  std::atomic<int> made{0};
  std::atomic<int> destroyed{0};
};

class Counted {
 public:
  explicit Counted(Tally& tally) : tally_(&tally), text_(std::make_unique<std::string>("owned")) {
    ++tally_->made;
  }
  Counted(const Counted& other) : tally_(other.tally_), text_(std::make_unique<std::string>(*other.text_)) {
    ++tally_->made;
  }
  Counted(Counted&& other) noexcept : tally_(other.tally_), text_(std::move(other.text_)) { ++tally_->made; }
  Counted& operator=(const Counted&) = delete;
  ~Counted() { ++tally_->destroyed; }

  const std::string& text() const { return *text_; }

 private:
  Tally* tally_;
  std::unique_ptr<std::string> text_;
};

// Runs task on a runtime's workers and waits for its result.
template <class T, class Task>
T run_on(Runtime& runtime, Task task) {
  std::promise<T> done;
  auto result = done.get_future();
  asio::co_spawn(runtime.executor(), std::move(task), [&done](std::exception_ptr error, T value) {
    if (error) {
      done.set_exception(error);
    } else {
      done.set_value(std::move(value));
    }
  });
  return result.get();
}

// A step handed over as a temporary would be destroyed twice by GCC 12; it does not compile.
template <class F>
concept accepted_step = requires(Runtime& runtime, F&& step) {
  runtime.run_blocking(std::forward<F>(step));
};
using Step = decltype([] { return 1; });
static_assert(accepted_step<Step&>);
static_assert(!accepted_step<Step>);

TEST(RunBlocking, OwningCaptureIsDestroyedOnce) {
  Tally tally;
  {
    Runtime runtime(1, 1);
    // The result has no empty state, as most results of the program's blocking steps.
    auto task = [&runtime, &tally]() -> asio::awaitable<std::string> {
      auto step = [owned = Counted(tally)]() -> Outcome<std::string> { return owned.text(); };
      const Outcome<std::string> answer = co_await runtime.run_blocking(step);
      co_return answer ? *answer : answer.error();
    };
    EXPECT_EQ(run_on<std::string>(runtime, task), "owned");
  }
  EXPECT_GT(tally.made, 0);
  EXPECT_EQ(tally.destroyed, tally.made);
}

TEST(RunBlocking, StepRunsOnTheBlockingPoolAndItsExceptionReachesTheCaller) {
  Runtime runtime(1, 1);
  auto task = [&runtime]() -> asio::awaitable<std::string> {
    auto on_pool = [] { return std::this_thread::get_id(); };
    const bool ran_on_pool = co_await runtime.run_blocking(on_pool) != std::this_thread::get_id();
    int calls = 0;
    auto count = [&calls] { ++calls; };
    co_await runtime.run_blocking(count);
    auto throwing = []() -> int { throw std::runtime_error("step failed"); };
    try {
      co_await runtime.run_blocking(throwing);
    } catch (const std::runtime_error& error) {
      co_return std::string(ran_on_pool ? "pool " : "elsewhere ") + std::to_string(calls) + " " +
          error.what();
    }
    co_return "no exception";
  };
  EXPECT_EQ(run_on<std::string>(runtime, task), "pool 1 step failed");
}

}  // namespace
}  // namespace mirtel
