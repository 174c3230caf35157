#include "base/json_value.h"

#include <string>

#include <gtest/gtest.h>

namespace mirtel {
namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseJsonValue, AcceptsExactlyOneValue) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"{}", true},          {" \t{\"a\":[1,2,{\"b\":null}]}\r\n ", true},
      {"42", true},          {"\"text\"", true},
      {"\"\\u0000\"", true}, {"", false},
      {"   ", false},        {"\xEF\xBB\xBF{}", false},
      {"{}\0junk"s, false},  {"\0{}"s, false},
      {"{} {}", false},      {"{}x", false},
      {"[1,]", false},       {"{'a':1}", false},
      {"/* c */ {}", false}, {"\"a\0b\""s, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_json_value(c.text).has_value(), c.ok) << c.text;
  }
}

TEST(ParseJsonValue, BoundsNesting) {
  EXPECT_TRUE(parse_json_value(nested(max_json_depth)));
  EXPECT_FALSE(parse_json_value(nested(max_json_depth + 1)));
  EXPECT_FALSE(parse_json_value(nested(100'000)));

  std::string objects;
  for (std::size_t i = 0; i < max_json_depth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(max_json_depth, '}');
  auto value = parse_json_value(objects);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->dump().size(), objects.size());
}

}  // namespace
}  // namespace mirtel
