/*
 * Checks that gtest's PrintToString renders each result, outcome and enum type through the
 * program's printers by comparing each printed string with its expected text. The last case checks
 * the 2000-byte cut using a 2500-byte failure text.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/app.h"
#include "base/command.h"
#include "base/json_value.h"
#include "base/outcome.h"

namespace mirtel {
namespace {

// gtest finds these printers on its own; without them a failed comparison shows raw bytes.
TEST(Printing, FailedAssertionsShowValuesByName) {
  using ::testing::PrintToString;
  const struct {
    std::string printed;
    std::string expected;
  } cases[] = {
      {PrintToString(CommandResult::Kind::failure), "failure"},
      {PrintToString(CommandResult::value({{"a", 1}})), R"(json "{"a":1}")"},
      {PrintToString(CommandResult::bytes(Bytes(3))), "bytes (3 bytes)"},
      {PrintToString(CommandResult::failure("нет доступа")), R"(failure "нет доступа")"},
      {PrintToString(Outcome<int>(1)), "ok"},
      {PrintToString(Outcome<void>(fail("gone"))), R"(failure "gone")"},
      {PrintToString(MessageKind::warning), "warning"},
      {PrintToString(JsonFault::too_large), "too_large"},
      {PrintToString(CommandResult::failure(std::string(2500, 'x'))),
       "failure \"" + std::string(2000, 'x') + "\"... (2500 bytes)"},
  };
  // Each mismatch is reported on its own, so one wrong printer does not hide the others.
  for (const auto& c : cases) EXPECT_EQ(c.printed, c.expected);
}

}  // namespace
}  // namespace mirtel
