/*
 * Checks how the data and home directories are derived from given environment values. Null
 * pointers stand for unset variables, so the process environment is never read.
 */
#include "platform/dirs.h"

#include <gtest/gtest.h>

namespace mirtel::platform {
namespace {

TEST(AppDataDir, FollowsTheXdgRules) {
  // An empty or relative XDG_DATA_HOME falls back to the home. An empty HOME counts as unavailable
  // as well, so the last case fails.
  struct Case {
    const char* xdg;
    const char* home;
    const char* expected;  // null: "unknown path"
  } cases[] = {
      {"/data", "/home/u", "/data/ru.mirtel.app"},
      {"/data", nullptr, "/data/ru.mirtel.app"},
      {nullptr, "/home/u", "/home/u/.local/share/ru.mirtel.app"},
      {"", "/home/u", "/home/u/.local/share/ru.mirtel.app"},
      {"relative/data", "/home/u", "/home/u/.local/share/ru.mirtel.app"},
      {nullptr, nullptr, nullptr},
      {"", "", nullptr},
  };
  for (const auto& c : cases) {
    // The trace names both inputs, with "(unset)" for a null, so a failing case can be told from
    // the others.
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + (c.home ? c.home : "(unset)"));
    auto dir = app_data_dir_from("ru.mirtel.app", c.xdg, c.home);
    if (!c.expected) {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error(), "unknown path");
    } else {
      ASSERT_TRUE(dir);
      EXPECT_EQ(*dir, c.expected);
    }
  }
}

TEST(HomeDir, NeedsHome) {
  EXPECT_EQ(*home_dir_from("/home/u"), "/home/u");
  EXPECT_EQ(home_dir_from(nullptr).error(), "unknown path");
  EXPECT_EQ(home_dir_from("").error(), "unknown path");
}

}  // namespace
}  // namespace mirtel::platform
