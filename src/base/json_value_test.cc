/*
 * Tests both parsers: which texts count as exactly one value, the nesting bound at its edge, lone
 * escaped surrogates in texts, elements and keys, and the memory budget. Each value
 * parse_json_within builds is checked against what parse_json_value reads from the same text.
 */
#include "base/json_value.h"

#include <string>
#include <variant>

#include <gtest/gtest.h>

namespace mirtel {
namespace {

// depth arrays, one inside the next; nested(2) is "[[]]".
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
  // Exactly max_json_depth levels pass, one more is refused, and far deeper input is refused as
  // well.
  EXPECT_TRUE(parse_json_value(nested(max_json_depth)));
  EXPECT_FALSE(parse_json_value(nested(max_json_depth + 1)));
  EXPECT_FALSE(parse_json_value(nested(100'000)));

  // The same bound holds for objects: 512 objects, each holding the next under "a", with 1 at the
  // bottom.
  std::string objects;
  for (std::size_t i = 0; i < max_json_depth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(max_json_depth, '}');
  auto value = parse_json_value(objects);
  ASSERT_TRUE(value);
  // The input has no white space, so writing the value back gives text of the same length.
  EXPECT_EQ(value->dump().size(), objects.size());
}

// A text cut in the middle of a character leaves half a surrogate pair; the rest of the value
// must still arrive, with U+FFFD in the half's place, and be writable again.
TEST(ParseJsonValue, ReadsLoneSurrogatesAsReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD", grin = "\xF0\x9F\x98\x80";
  struct Case {
    std::string text;
    std::string expected;  // the one text of the value, as UTF-8
  } cases[] = {
      {R"("\ud83d")", fffd},
      {R"("\uD83D")", fffd},
      {R"("a\ud83db")", "a" + fffd + "b"},
      {R"("\ude00")", fffd},
      {R"("\ud83d\ude00")", grin},
      {R"("\ud83d\ud83d\ude00")", fffd + grin},
      {R"("\ud83d\u0041")", fffd + "A"},
      {R"("\ude00\ud83d")", fffd + fffd},
      {R"("\\ud83d")", "\\ud83d"},
      {R"("\\\ud83d")", "\\" + fffd},
      {R"("\"\ud800")", "\"" + fffd},
      {R"("\ud83d)", ""},  // still not JSON: the text never ends
  };
  for (const auto& c : cases) {
    // Each text is tried alone, as an element in an array under a key, and as an object's key.
    for (const auto& wrapped : {c.text, "{\"req\":[" + c.text + "]}", "{" + c.text + ":1}"}) {
      auto value = parse_json_value(wrapped);
      auto within = parse_json_within(wrapped, 1024);
      // An empty expected text marks input that stays invalid.
      ASSERT_EQ(value.has_value(), !c.expected.empty()) << wrapped;
      ASSERT_EQ(std::holds_alternative<nlohmann::json>(within), !c.expected.empty()) << wrapped;
      if (!value) continue;
      EXPECT_EQ(*value, std::get<nlohmann::json>(within)) << wrapped;
      // Picks the one text out of its wrapping: the value itself, the first element, the element
      // under "req", or the only key.
      const nlohmann::json& text = value->is_string()       ? *value
                                   : value->is_array()      ? value->at(0)
                                   : value->contains("req") ? value->at("req").at(0)
                                                            : nlohmann::json(value->begin().key());
      EXPECT_EQ(text.get<std::string>(), c.expected) << wrapped;
      std::string written;
      EXPECT_NO_THROW(written = value->dump()) << wrapped;
      // Written and read again, the value comes back unchanged, so every replaced half left valid
      // UTF-8.
      EXPECT_EQ(parse_json_value(written), value) << wrapped;
    }
  }
}

// repeated("1", 3, '[', ']') is "[1,1,1]".
std::string repeated(const std::string& item, std::size_t count, char open, char close) {
  std::string text(1, open);
  for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + item;
  return text + close;
}

// An object whose count members are "0":0, "1":0 and so on.
std::string members(std::size_t count) {
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  return text + "}";
}

TEST(ParseJsonWithin, RefusesWhatWouldTakeMoreThanTheBudget) {
  constexpr std::size_t budget = 64 * 1024;
  // A budget of 65536 and the measured costs decide each case. A thousand numbers take 80 for the
  // array plus 1000 × 32 = 32000, which fits. A thousand empty texts take 1000 × 80 = 80000, and a
  // thousand members take 1000 × (96 + 32) = 128000; both are too large. A hundred members take 96
  // + 12800 = 12896, which fits.
  struct Case {
    const char* what;
    std::string text;
    std::variant<nlohmann::json, JsonFault> expected;  // a value: just its size is compared
  } cases[] = {
      {"a thousand numbers", repeated("1", 1000, '[', ']'), nlohmann::json::array()},
      {"ten thousand numbers", repeated("1", 10'000, '[', ']'), JsonFault::too_large},
      {"ten thousand nulls nested in arrays", "[" + repeated("null", 10'000, '[', ']') + "]",
       JsonFault::too_large},
      {"a thousand empty texts", repeated("\"\"", 1000, '[', ']'), JsonFault::too_large},
      {"a hundred members", members(100), nlohmann::json::object()},
      {"a thousand members", members(1000), JsonFault::too_large},
      // The bytes of a text are already in the input: a long one costs no more than a short one.
      {"a text of a megabyte", "[\"" + std::string(1 << 20, 'x') + "\"]", nlohmann::json::array()},
      {"a megabyte key", "{\"" + std::string(1 << 20, 'k') + "\":1}", nlohmann::json::object()},
      {"not JSON", "[1,2", JsonFault::invalid},
      {"too deep", nested(max_json_depth + 1), JsonFault::invalid},
      {"deep enough", nested(max_json_depth), nlohmann::json::array()},
      {"a byte-order mark", "\xEF\xBB\xBF[]", JsonFault::invalid},
  };
  for (const auto& c : cases) {
    auto got = parse_json_within(c.text, budget);
    // Whether a value or a fault came must match before either is compared.
    ASSERT_EQ(got.index(), c.expected.index()) << c.what;
    if (auto* fault = std::get_if<JsonFault>(&got)) {
      EXPECT_EQ(*fault, std::get<JsonFault>(c.expected)) << c.what;
    } else {
      // The expected value counts only for its kind; the value built must equal what
      // parse_json_value reads from the same text.
      EXPECT_EQ(std::get<nlohmann::json>(got), *parse_json_value(c.text)) << c.what;
    }
  }
}

}  // namespace
}  // namespace mirtel
