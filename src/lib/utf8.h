#pragma once

#include <string_view>

namespace mirtel {

// Well-formed UTF-8 as the Unicode standard defines it (no overlongs, no surrogates, ≤ U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace mirtel
