#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mirtel {

// The length of the well-formed UTF-8 sequence starting at bytes[i], or, when it is not
// well-formed, the negated length of its longest valid prefix (at least one byte). This
// "maximal subpart" is what one U+FFFD replaces.
int utf8_sequence(std::string_view bytes, std::size_t i);

// The scalar value of the well-formed sequence of the given length (from utf8_sequence) that
// starts at bytes[i].
char32_t utf8_code_point(std::string_view bytes, std::size_t i, int length);

// Well-formed UTF-8 as the Unicode standard defines it (no overlongs, no surrogates, ≤ U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// UTF-8 decoding with replacement as browsers do it: each maximal invalid subpart becomes one
// U+FFFD, and the byte that broke a sequence is read again as the start of the next.
std::string lossy_utf8(std::string_view bytes);

// Appends the UTF-8 encoding of a scalar value.
void append_utf8(std::string& out, char32_t c);

}  // namespace mirtel
