/*
 * Tests parsing and precedence of semantic versions using a table of ordered pairs, a list of
 * malformed texts and one fully populated version. Each pair is also compared reversed, so the
 * ordering must flip sign.
 */
#include "update/semver.h"

#include <gtest/gtest.h>

namespace mirtel::update {
namespace {

struct OrderCase {
  const char* a;
  const char* b;
  // -1, 0 or 1.
  int expected;  // sign of a compared with b
};

// The precedence examples of semantic versioning, plus the cases the updater meets.
constexpr OrderCase order_cases[] = {
    {"1.2.8", "1.2.8", 0},
    {"1.2.9", "1.2.8", 1},
    {"1.3.0", "1.2.8", 1},
    {"2.0.0", "1.99.99", 1},
    {"1.2.7", "1.2.8", -1},
    {"1.10.0", "1.9.0", 1},  // numeric, not text, order
    {"1.2.8-rc.1", "1.2.8", -1},
    {"1.2.9-rc.1", "1.2.8", 1},
    {"1.0.0-alpha", "1.0.0-alpha.1", -1},
    {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
    {"1.0.0-alpha.beta", "1.0.0-beta", -1},
    {"1.0.0-beta", "1.0.0-beta.2", -1},
    {"1.0.0-beta.2", "1.0.0-beta.11", -1},
    {"1.0.0-beta.11", "1.0.0-rc.1", -1},
    {"1.0.0-rc.1", "1.0.0", -1},
    {"1.0.0-1", "1.0.0-a", -1},   // numeric identifiers rank below alphanumeric ones
    {"1.0.0-a-b", "1.0.0-a", 1},  // text order, longer wins
    {"1.2.8+build.5", "1.2.8", 0},
    {"1.2.8+a", "1.2.8+b", 0},
    {"v1.3.0", "1.2.8", 1},
    {"v1.2.8", "1.2.8", 0},
    {"18446744073709551615.0.0", "18446744073709551614.0.0", 1},
};

TEST(SemVer, PrecedenceOrder) {
  for (const auto& c : order_cases) {
    auto a = parse_semver(c.a);
    auto b = parse_semver(c.b);
    ASSERT_TRUE(a && b) << c.a << " / " << c.b;
    auto order = compare_precedence(*a, *b);
    // Collapses the ordering to -1, 0 or 1 to match expected.
    int sign = order < 0 ? -1 : order > 0 ? 1 : 0;
    EXPECT_EQ(sign, c.expected) << c.a << " vs " << c.b;
    auto reverse = compare_precedence(*b, *a);
    // Reversing the arguments must negate the sign; 0 stays 0.
    EXPECT_EQ(reverse < 0 ? -1 : reverse > 0 ? 1 : 0, -c.expected) << c.b << " vs " << c.a;
  }
}

// Covers missing or extra core parts, leading zeros, empty identifiers, bad characters,
// surrounding spaces, a capital or doubled v, and a core number one past the largest unsigned
// 64-bit value.
TEST(SemVer, RefusesMalformedVersions) {
  for (const char* text : {"",           "1",       "1.2",
                           "1.2.8.1",    "01.2.8",  "1.02.8",
                           "1.2.08",     "1.2.8-",  "1.2.8-rc..1",
                           "1.2.8-01",   "1.2.8+",  "1.2.8+a..b",
                           "1.2.8-rc_1", " 1.2.8",  "1.2.8 ",
                           "V1.2.8",     "vv1.2.8", "1.2.-8",
                           "1.2.x",      "a.b.c",   "18446744073709551616.0.0"})
    EXPECT_FALSE(parse_semver(text)) << '"' << text << '"';
}

TEST(SemVer, KeepsPartsOfAValidVersion) {
  // 01a passes as alphanumeric, whereas a purely numeric 01 would be refused; build keeps its dots
  // as text.
  auto v = parse_semver("v1.22.333-rc.01a.7+exp.sha.5114f85");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 22u);
  EXPECT_EQ(v->patch, 333u);
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "01a", "7"}));
  EXPECT_EQ(v->build, "exp.sha.5114f85");
}

}  // namespace
}  // namespace mirtel::update
