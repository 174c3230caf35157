#include "agent/reply_slot.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/async_lock.h"
#include "agent/command_reply.h"

namespace mirtel {
namespace {

using nlohmann::json;

TEST(ReplySenderTest, HandlerHearsOnceAndHearsOfASenderThatGoesUnused) {
  std::vector<BridgeReply> heard;
  auto record = [&](BridgeReply r) { heard.push_back(std::move(r)); };
  {
    ReplySender sent(record);
    sent.send({BridgeReply::Kind::reply, {{"id", "r1"}}});
    sent.send({BridgeReply::Kind::write_failed, nullptr});  // a second send reaches nobody
    ReplySender unused(record);
    ReplySender replaced(record);
    replaced = ReplySender(record);  // the one replaced goes unused
  }
  ASSERT_EQ(heard.size(), 4u);
  EXPECT_EQ(heard[0].kind, BridgeReply::Kind::reply);
  EXPECT_EQ(heard[0].value, json({{"id", "r1"}}));
  for (std::size_t i = 1; i < heard.size(); ++i) EXPECT_EQ(heard[i].kind, BridgeReply::Kind::dropped);
}

TEST(AsyncLockTest, OneHolderAtATimeInArrivalOrder) {
  asio::io_context ctx;
  AsyncLock lock;
  std::vector<std::string> entered;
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
      {BridgeReply{BridgeReply::Kind::input_full, nullptr}, CommandResult::Kind::failure,
       "agent busy: too many unread requests"},
      {std::nullopt, CommandResult::Kind::failure, "clips stopped"},
  };
  for (const Case& c : cases) {
    std::optional<CommandResult> got;
    {
      Answer answer([&](CommandResult r) { got = std::move(r); });
      ReplySender sender = answer_on_reply(std::move(answer), "clips stopped");
      if (c.sent) sender.send(*c.sent);
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->kind(), c.kind);
    EXPECT_EQ(got->text(), c.text);
  }
}

}  // namespace
}  // namespace mirtel
