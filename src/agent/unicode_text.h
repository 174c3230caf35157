// UTF-8 decoding and the Unicode White_Space property, for names and version texts.
#pragma once

#include <string>
#include <string_view>

#include "base/utf8.h"

namespace mirtel {

// Scalar values of text; every ill-formed sequence (maximal subpart) becomes one U+FFFD.
std::u32string decode_utf8_lossy(std::string_view text);
std::string encode_utf8(std::u32string_view text);

bool is_white_space(char32_t c);
std::u32string_view trim_white_space(std::u32string_view text);

// Lossy decoding, then White_Space removed from both ends.
std::string trimmed_text(std::string_view bytes);

}  // namespace mirtel
