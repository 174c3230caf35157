// Appends JSON pieces to a text, for results whose members keep a fixed order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mirtel {

// text, which must be UTF-8, as a JSON string: the short escapes, "\u00xx" for the other control
// characters, every other byte as it is (the JSON library's own form).
void append_json_string(std::string& out, std::string_view text);

class JsonText {
 public:
  explicit JsonText(std::string& out) : out_(out) {}

  // A JSON string as append_json_string writes it; bytes that are not UTF-8 become U+FFFD.
  void string(std::string_view text);
  void number(std::uint64_t n);
  void raw(std::string_view text) { out_.append(text); }

 private:
  std::string& out_;
};

// {"id":…,"name":…}: how a registered folder is named to the site.
std::string folder_ref_json(std::string_view id, std::string_view name);

}  // namespace mirtel
