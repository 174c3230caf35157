/*
 * Validates and decodes UTF-8 by hand. utf8_sequence classifies the sequence at one position;
 * is_valid_utf8 and lossy_utf8 walk a string by its results, the latter writing U+FFFD for each
 * invalid maximal subpart. utf8_code_point and append_utf8 convert between a well-formed sequence
 * and its scalar value.
 */
#include "base/utf8.h"

namespace mirtel {
namespace {

constexpr std::string_view replacement_char = "\xEF\xBF\xBD";

}  // namespace

int utf8_sequence(std::string_view bytes, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = at(i);
  if (lead < 0x80) return 1;
  int need;
  // Lead 0xE0 narrows this to 0xA0..0xBF, so the overlong E0 80 80 fails at k = 1.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // Bytes 0x80..0xC1 and 0xF5..0xFF start no sequence, so each is a one-byte invalid subpart.
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    // Running out or a bad byte at k gives -k: E2 82 at the end returns -2, replaced by one
    // U+FFFD.
    if (i + k >= bytes.size()) return -k;
    const unsigned char b = at(i + k);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return -k;
  }
  return need + 1;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = utf8_sequence(bytes, i);
    if (n < 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = utf8_sequence(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += replacement_char;
      // Skipping only the subpart reads the byte that broke it again as a lead: E2 82 41 gives
      // U+FFFD, then 'A'.
      i += -n;
    }
  }
  return out;
}

char32_t utf8_code_point(std::string_view bytes, std::size_t i, int length) {
  const auto byte = [&](int k) { return static_cast<char32_t>(static_cast<unsigned char>(bytes[i + k])); };
  // The lead byte keeps 7, 5, 4 or 3 bits of the value; each continuation byte 6.
  char32_t value = length == 1 ? byte(0) : byte(0) & (0x7F >> length);
  // For D0 BF: (0xD0 & 0x1F) << 6 | (0xBF & 0x3F) = 0x400 | 0x3F = U+043F.
  for (int k = 1; k < length; ++k) value = (value << 6) | (byte(k) & 0x3F);
  return value;
}

// The value's size picks the form: U+043F, below 0x800, gives 0xC0|0x10 = D0 and 0x80|0x3F = BF.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace mirtel
