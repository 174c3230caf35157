/*
 * Checks that a ReplySender made from a handler calls it exactly once: with the first reply sent,
 * or with a dropped reply when it is destroyed or replaced unused.
 */
#include "agent/reply_slot.h"

#include <vector>

#include <gtest/gtest.h>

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
  // Four calls in all: the real reply, then one dropped each for unused, for the sender that was
  // replaced, and for its replacement at the end of the scope.
  ASSERT_EQ(heard.size(), 4u);
  EXPECT_EQ(heard[0].kind, BridgeReply::Kind::reply);
  EXPECT_EQ(heard[0].value, json({{"id", "r1"}}));
  for (std::size_t i = 1; i < heard.size(); ++i) EXPECT_EQ(heard[i].kind, BridgeReply::Kind::dropped);
}

}  // namespace
}  // namespace mirtel
