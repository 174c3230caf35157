/*
 * Builds JSON text by appending to a caller's string. append_json_string escapes one string in a
 * single pass, copying runs of plain bytes whole. JsonText holds a reference to the output, and
 * its string() checks UTF-8 before escaping. folder_ref_json puts these pieces together into the
 * fixed {"id","name"} object.
 */
#include "folder/json_text.h"

#include <charconv>

#include "base/hex.h"
#include "base/utf8.h"

namespace mirtel {

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t plain_from = 0;  // the start of the bytes not yet written, which need no escape
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    // Bytes from 0x20 up, including 0x7F and every byte of a multibyte sequence, wait here so they
    // can be copied later in one append.
    if (u >= 0x20 && u != '"' && u != '\\') continue;
    // The pending plain run is flushed before the escape so the output keeps the input's byte
    // order.
    out.append(text, plain_from, i - plain_from);
    plain_from = i + 1;
    switch (u) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += lower_hex_digits[u >> 4];
        out += lower_hex_digits[u & 0xF];
    }
  }
  // This appends the tail after the last escape, which is all of text when nothing needed
  // escaping.
  out.append(text, plain_from);
  out += '"';
}

void JsonText::string(std::string_view text) {
  if (is_valid_utf8(text)) {
    append_json_string(out_, text);
  } else {
    append_json_string(out_, lossy_utf8(text));
  }
}

void JsonText::number(std::uint64_t n) {
  // Twenty characters hold the largest uint64, 18446744073709551615, so to_chars cannot run out of
  // room.
  char buf[20];
  auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out_.append(buf, end);
}

std::string folder_ref_json(std::string_view id, std::string_view name) {
  std::string out;
  JsonText json(out);
  // Member names are written raw because they need no escaping; only the values go through
  // string().
  json.raw(R"({"id":)");
  json.string(id);
  json.raw(R"(,"name":)");
  json.string(name);
  json.raw("}");
  return out;
}

}  // namespace mirtel
