// Appends JSON pieces to a text, for results whose members keep a fixed order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mirtel {

class JsonText {
 public:
  explicit JsonText(std::string& out);

  // A JSON string with the library's escaping; bytes that are not UTF-8 become U+FFFD.
  void string(std::string_view text);
  void number(std::uint64_t n);
  void raw(std::string_view text) { out_.append(text); }

 private:
  std::string& out_;
  nlohmann::json scratch_;  // reused string value, so its buffer is not made afresh per call
};

// {"id":…,"name":…}: how a registered folder is named to the site.
std::string folder_ref_json(std::string_view id, std::string_view name);

}  // namespace mirtel
