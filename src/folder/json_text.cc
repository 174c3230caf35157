#include "folder/json_text.h"

#include <algorithm>
#include <charconv>

namespace mirtel {
namespace {

// What the library writes out unchanged inside a string.
bool is_plain(char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

}  // namespace

JsonText::JsonText(std::string& out) : out_(out), scratch_(std::string()) {}

void JsonText::string(std::string_view text) {
  // Most names need no escaping; they skip the fresh text the library's dump would make.
  if (std::all_of(text.begin(), text.end(), is_plain)) {
    out_ += '"';
    out_.append(text);
    out_ += '"';
    return;
  }
  scratch_.get_ref<std::string&>().assign(text);
  out_.append(scratch_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void JsonText::number(std::uint64_t n) {
  char buf[20];
  auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out_.append(buf, end);
}

std::string folder_ref_json(std::string_view id, std::string_view name) {
  std::string out;
  JsonText json(out);
  json.raw(R"({"id":)");
  json.string(id);
  json.raw(R"(,"name":)");
  json.string(name);
  json.raw("}");
  return out;
}

}  // namespace mirtel
