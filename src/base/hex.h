// Hexadecimal digits as the text formats here write them.
#pragma once

namespace mirtel {

// The digits of the lowercase form, by value.
inline constexpr char lower_hex_digits[] = "0123456789abcdef";

// The value of one hexadecimal digit of either case; -1 for any other character.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace mirtel
