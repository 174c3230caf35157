#include <gtest/gtest.h>

#include <string>

#include "agent/line_reader.h"
#include "agent/reply_slot.h"
#include "agent/spawn.h"

namespace mirtel {
namespace {

// gtest finds these printers on its own; without them a failed comparison shows raw bytes.
TEST(Printing, FailedAssertionsShowRunnerValuesByName) {
  using ::testing::PrintToString;
  const struct {
    std::string printed;
    std::string expected;
  } cases[] = {
      {PrintToString(BridgeReply::Kind::input_full), "input_full"},
      {PrintToString(BridgeReply{BridgeReply::Kind::reply, {{"id", "r1"}}}), R"(reply "{"id":"r1"}")"},
      {PrintToString(BridgeReply{}), R"(dropped "null")"},
      {PrintToString(GreetingStatus::timed_out), "timed_out"},
      {PrintToString(LineReader::Status::too_long), "too_long"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.printed, c.expected);
}

}  // namespace
}  // namespace mirtel
