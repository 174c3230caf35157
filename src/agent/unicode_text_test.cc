#include "agent/unicode_text.h"

#include <gtest/gtest.h>

namespace mirtel {
namespace {

TEST(TrimmedText, ReplacesEachMaximalIllFormedPartOnceAndTrimsWhiteSpace) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {" 1.2.3\r\n", "1.2.3"},
      {"\xE2\x80\xAF"
       "v\xE2\x80\x8B",
       "v\xE2\x80\x8B"},                                // U+202F trimmed, U+200B kept
      {"a\xE2\x82", "a" + fffd},                        // truncated sequence: one replacement
      {"\xF0\x80z", fffd + fffd + "z"},                 // F0 80 is no prefix of a scalar value
      {"\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate
      {"\xC0\xAF", fffd + fffd},                        // overlong
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(trimmed_text(c.bytes), c.expected) << c.bytes;
}

TEST(IsValidUtf8, RefusesAnyIllFormedPart) {
  EXPECT_TRUE(is_valid_utf8("Отчёт \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("abc\xFF"));
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));
}

}  // namespace
}  // namespace mirtel
