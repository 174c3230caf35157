#include "folder/json_text.h"

#include <charconv>

namespace mirtel {

JsonText::JsonText(std::string& out)
    : out_(out),
      scratch_(std::string()),
      serializer_(nlohmann::detail::output_adapter<char>(out),
                  ' ', nlohmann::json::error_handler_t::replace) {}

void JsonText::string(std::string_view text) {
  scratch_.get_ref<std::string&>().assign(text);
  serializer_.dump(scratch_, false, false, 0);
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
