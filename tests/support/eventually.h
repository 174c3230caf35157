// Waiting in a test for what another thread or process does.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include <gtest/gtest.h>

namespace mirtel::testing {

// The bound of a wait: far beyond what an idle machine needs, since the tests prove behaviour,
// not speed, and must pass on a machine loaded to three times its cores.
inline constexpr std::chrono::seconds default_wait{60};

// Polls done until it holds. Past timeout it fails, and the assertion that holds it says what
// was awaited:
//   ASSERT_TRUE(eventually("the child has ended", [&] { return ended(pid); }));
::testing::AssertionResult eventually(std::string_view what, const std::function<bool()>& done,
                                      std::chrono::milliseconds timeout = default_wait);

}  // namespace mirtel::testing
