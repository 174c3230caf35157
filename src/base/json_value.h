// Reading JSON that comes from outside (a page, a bridge process): exactly one value, nothing
// before or after it, and never nested deeper than what the program can write out again.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mirtel {

// Deeper input is refused: writing, copying and comparing a value recurse once per level.
inline constexpr std::size_t max_json_depth = 512;

// The one JSON value (RFC 8259) that the text holds, white space around it allowed; nothing for
// anything else: a byte-order mark, a NUL byte, text after the value, or nesting deeper than
// max_json_depth.
std::optional<nlohmann::json> parse_json_value(std::string_view text);

}  // namespace mirtel
