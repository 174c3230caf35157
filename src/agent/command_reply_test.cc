/*
 * Checks each outcome through answer_on_reply: a reply is reserialised with keys sorted, write and
 * input failures get fixed texts, and a sender destroyed without sending answers with the dropped
 * text.
 */
#include "agent/command_reply.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agent/reply_slot.h"

namespace mirtel {
namespace {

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
