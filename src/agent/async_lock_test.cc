/*
 * Checks on one io_context that AsyncLock admits one holder at a time and passes the permit to
 * waiters in the order they asked.
 */
#include "agent/async_lock.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace mirtel {
namespace {

TEST(AsyncLockTest, OneHolderAtATimeInArrivalOrder) {
  asio::io_context ctx;
  AsyncLock lock;
  std::vector<std::string> entered;
  // The timer never expires on its own, so only cancel ends the first holder's wait, and its guard
  // is kept until then.
  asio::steady_timer gate(ctx, asio::steady_timer::time_point::max());
  // The first holder keeps the lock until the gate opens.
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await lock.acquire();
        entered.push_back("a");
        asio::error_code opened;
        co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, opened));
      },
      asio::detached);
  for (const char* name : {"b", "c"}) {
    asio::co_spawn(
        ctx,
        [&, name]() -> asio::awaitable<void> {
          auto guard = co_await lock.acquire();
          entered.push_back(name);
        },
        asio::detached);
  }
  ctx.poll();
  EXPECT_EQ(entered, std::vector<std::string>({"a"}));
  gate.cancel();
  // poll stopped the context once it ran out of ready work, so restart is needed before polling
  // again.
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(entered, std::vector<std::string>({"a", "b", "c"}));
}

}  // namespace
}  // namespace mirtel
