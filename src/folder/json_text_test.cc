/*
 * Checks string escaping, the replacement of bytes that are not UTF-8, and the fixed-order folder
 * object against exact expected text.
 */
#include "folder/json_text.h"

#include <string>

#include <gtest/gtest.h>

namespace mirtel {
namespace {

TEST(JsonText, EscapesStringsAndReplacesBytesThatAreNotUtf8) {
  using namespace std::string_literals;
  // The last four inputs are not valid UTF-8. The number of U+FFFD characters expected differs
  // among them, so the replacement is per rejected piece, not per input.
  struct Case {
    std::string text;
    std::string json;
  } cases[] = {
      {"", R"("")"},
      {"plain/path.txt", R"("plain/path.txt")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f\x7f"s, "\"\\u0001\\u001f\x7f\""},
      {"a\0b"s, R"("a\u0000b")"},
      {"Проект €", "\"Проект €\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    // Starting from "[" shows that string() appends to existing text rather than overwriting it.
    std::string out = "[";
    JsonText json(out);
    json.string(c.text);
    json.raw(",");
    // The largest uint64 follows every string to check that number() writes all 20 digits.
    json.number(18446744073709551615u);
    EXPECT_EQ(out, "[" + c.json + ",18446744073709551615") << c.text;
  }
}

TEST(JsonText, NamesAFolderWithItsMembersInOrder) {
  EXPECT_EQ(folder_ref_json("0123abcd", "my \"app\""), R"({"id":"0123abcd","name":"my \"app\""})");
}

}  // namespace
}  // namespace mirtel
