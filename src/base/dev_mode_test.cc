/*
 * Values with a trailing newline or space, or a leading zero, show that the comparison is exact,
 * with no trimming or parsing; empty and unset are both off.
 */
#include "base/dev_mode.h"

#include <gtest/gtest.h>

#include "scoped_env.h"

namespace mirtel {
namespace {

using testing::ScopedEnv;

TEST(DevMode, OnlyExactlyOneTurnsItOn) {
  const struct {
    const char* value;  // nullptr: unset
    bool on;
  } cases[] = {{"1", true},     {"1\n", false}, {"1 ", false},   {"01", false},
               {"true", false}, {"", false},    {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    ScopedEnv env("MIRTEL_DEV", c.value);
    EXPECT_EQ(is_dev_mode(), c.on);
  }
}

}  // namespace
}  // namespace mirtel
