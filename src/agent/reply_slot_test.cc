#include "agent/reply_slot.h"

#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent/async_lock.h"
#include "agent/command_reply.h"

namespace mirtel {
namespace {

using nlohmann::json;

// Runs the coroutine on ctx and stores what its slot yields.
void wait_into(asio::io_context& ctx, ReplyReceiver receiver, std::optional<BridgeReply>& out) {
  asio::co_spawn(
      ctx, [receiver, &out]() mutable -> asio::awaitable<void> { out = co_await receiver.wait(); },
      asio::detached);
}

TEST(ReplySlotTest, ReplySentBeforeOrAfterTheWaitArrives) {
  for (bool send_first : {true, false}) {
    asio::io_context ctx;
    auto [sender, receiver] = make_reply_slot();
    std::optional<BridgeReply> got;
    if (send_first) sender.send({BridgeReply::Kind::reply, {{"id", "r1"}}});
    wait_into(ctx, receiver, got);
    ctx.poll();
    EXPECT_EQ(got.has_value(), send_first);
    if (!send_first) sender.send({BridgeReply::Kind::reply, {{"id", "r1"}}});
    ctx.restart();
    ctx.poll();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->kind, BridgeReply::Kind::reply);
    EXPECT_EQ(got->value, json({{"id", "r1"}}));
  }
}

TEST(ReplySlotTest, SenderThatGoesUnusedSaysSo) {
  asio::io_context ctx;
  std::optional<BridgeReply> got;
  {
    auto [sender, receiver] = make_reply_slot();
    wait_into(ctx, receiver, got);
    ctx.poll();
  }
  ctx.restart();
  ctx.poll();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->kind, BridgeReply::Kind::dropped);
}

TEST(AsyncLockTest, OneHolderAtATimeInArrivalOrder) {
  asio::io_context ctx;
  AsyncLock lock;
  std::vector<std::string> entered;
  auto [gate_sender, gate] = make_reply_slot();
  // The first holder keeps the lock until the gate opens.
  asio::co_spawn(
      ctx,
      [&, gate = gate]() mutable -> asio::awaitable<void> {
        auto guard = co_await lock.acquire();
        entered.push_back("a");
        co_await gate.wait();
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
  gate_sender.send({});
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(entered, std::vector<std::string>({"a", "b", "c"}));
}

TEST(CommandReplyTest, EachKindOfOutcomeBecomesItsAnswer) {
  struct Case {
    std::optional<BridgeReply> sent;  // nothing: the sender goes unused
    CommandResult::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {BridgeReply{BridgeReply::Kind::reply, {{"z", 1}, {"id", "c4"}, {"a", {{"y", 1}, {"b", 2}}}}},
       CommandResult::Kind::json, R"({"a":{"b":2,"y":1},"id":"c4","z":1})"},
      {BridgeReply{BridgeReply::Kind::write_failed, nullptr}, CommandResult::Kind::failure, "agent stopped"},
      {std::nullopt, CommandResult::Kind::failure, "clips stopped"},
  };
  for (const Case& c : cases) {
    asio::io_context ctx;
    std::optional<CommandResult> got;
    {
      auto [sender, receiver] = make_reply_slot();
      asio::co_spawn(
          ctx,
          [receiver, &got]() -> asio::awaitable<void> { got = co_await await_bridge_reply(receiver, "clips stopped"); },
          asio::detached);
      if (c.sent) sender.send(*c.sent);
    }
    ctx.run();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->kind(), c.kind);
    EXPECT_EQ(got->text(), c.text);
  }
}

}  // namespace
}  // namespace mirtel
