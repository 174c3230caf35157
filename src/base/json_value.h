// Reading JSON that comes from outside (a page, a bridge process): exactly one value, nothing
// before or after it, and never nested deeper than what the program can write out again.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace mirtel {

// Deeper input is refused: writing, copying and comparing a value recurse once per level.
inline constexpr std::size_t max_json_depth = 512;

// The one JSON value (RFC 8259) that the text holds, white space around it allowed; nothing for
// anything else: a byte-order mark, a NUL byte, text after the value, or nesting deeper than
// max_json_depth. An escaped UTF-16 surrogate without its partner ("\ud83d" alone, as a text cut
// in the middle of a character leaves it) is read as U+FFFD, so every text of the value is
// valid UTF-8 and can be written out again.
std::optional<nlohmann::json> parse_json_value(std::string_view text);

enum class JsonFault {
  invalid,   // not one JSON value, or nested too deeply
  too_large  // its values would take more memory than allowed
};
void PrintTo(JsonFault fault, std::ostream* os);  // for a failed test

// As parse_json_value, but first measures, without building anything, what the value would
// take in memory apart from the bytes of its texts (which the input already holds): values,
// members, strings and containers at what each costs here. Beyond budget bytes the text is
// refused as too_large and nothing is built.
std::variant<nlohmann::json, JsonFault> parse_json_within(std::string_view text, std::size_t budget);

}  // namespace mirtel
