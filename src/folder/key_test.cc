/*
 * Checks that only the exact per-launch key is accepted.
 */
#include "folder/key.h"

#include <gtest/gtest.h>

namespace mirtel {
namespace {

TEST(CheckKey, AcceptsOnlyTheExactKey) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  Folders folders(key, {});
  // The near misses are one byte short, one byte extra, the last byte changed, other letter case,
  // empty, and 32 zero bytes of the right length.
  struct Case {
    std::string given;
    bool ok;
  } cases[] = {
      {key, true},
      {key.substr(0, 31), false},
      {key + "0", false},
      {key.substr(0, 31) + "e", false},
      {"0123456789ABCDEF0123456789ABCDEF", false},
      {"", false},
      {std::string(32, '\0'), false},
  };
  for (const auto& c : cases) {
    auto result = check_key(folders, c.given);
    EXPECT_EQ(result.ok(), c.ok) << c.given;
    if (!c.ok) {
      // Every refusal carries the same text, whichever way the key differs.
      EXPECT_EQ(result.error(), "forbidden");
    }
  }
}

}  // namespace
}  // namespace mirtel
