/*
 * Decodes UTF-8 into scalar values with one U+FFFD per ill-formed part, encodes them back, and
 * trims White_Space from both ends; trimmed_text chains the three.
 */
#include "agent/unicode_text.h"

namespace mirtel {
namespace {

constexpr char32_t replacement = 0xFFFD;

struct Decoded {
  char32_t value;
  std::size_t length;  // bytes consumed
  bool valid;
};

// One scalar value at the start of text (not empty). An ill-formed sequence consumes its
// maximal subpart, at least one byte.
Decoded decode_one(std::string_view text) {
  const int n = utf8_sequence(text, 0);
  // A negative result is the length of the ill-formed part to skip, so the loop in
  // decode_utf8_lossy always advances.
  if (n < 0) return {replacement, static_cast<std::size_t>(-n), false};
  return {utf8_code_point(text, 0, n), static_cast<std::size_t>(n), true};
}

}  // namespace

std::u32string decode_utf8_lossy(std::string_view text) {
  std::u32string out;
  while (!text.empty()) {
    const Decoded d = decode_one(text);
    out += d.value;
    text.remove_prefix(d.length);
  }
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::u32string_view trim_white_space(std::u32string_view text) {
  while (!text.empty() && is_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
  // The view points into the caller's string; in trimmed_text the temporary u32string lives to the
  // end of the full expression, long enough for encode_utf8 to copy from it.
  return text;
}

std::string trimmed_text(std::string_view bytes) {
  return encode_utf8(trim_white_space(decode_utf8_lossy(bytes)));
}

}  // namespace mirtel
