#include "base/json_value.h"

#include <string>

namespace mirtel {
namespace {

std::optional<unsigned> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  for (char c : text.substr(at, 4)) {
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value |= static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return value;
}

bool high_surrogate(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
bool low_surrogate(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The text with every escaped surrogate that has no partner replaced by "\ufffd" (same length),
// or nothing when there is none. Outside texts a backslash is invalid anyway, so walking the
// escapes from the start sees each one whole.
std::optional<std::string> mend_lone_surrogates(std::string_view text) {
  std::optional<std::string> mended;
  for (std::size_t at = text.find('\\'); at != std::string_view::npos && at + 1 < text.size();) {
    std::size_t next = at + 2;
    if (text[at + 1] == 'u') {
      if (auto unit = hex4(text, at + 2)) {
        next = at + 6;
        bool lone = low_surrogate(*unit);
        if (high_surrogate(*unit)) {
          auto partner = text.substr(next, 2) == "\\u" ? hex4(text, next + 2) : std::nullopt;
          if (partner && low_surrogate(*partner)) {
            next += 6;
          } else {
            lone = true;
          }
        }
        if (lone) {
          if (!mended) mended.emplace(text);
          mended->replace(at + 2, 4, "fffd");
        }
      }
    }
    at = text.find('\\', next);
  }
  return mended;
}

// What building the value would take, counted as the parser goes, with the depth bound; stops
// the parse at the first step beyond either.
class Measure : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Rough costs on a 64-bit build: every value is a 16-byte node, with as much again for the
  // room its array keeps to grow into; a string, array or object adds its heap-held header, an
  // object member a tree node with its key.
  static constexpr std::size_t value_cost = 32;
  static constexpr std::size_t string_cost = 48;
  static constexpr std::size_t array_cost = 48;
  static constexpr std::size_t object_cost = 64;
  static constexpr std::size_t member_cost = 96;

  explicit Measure(std::size_t budget) : budget_(budget) {}

  bool null() override { return add(value_cost); }
  bool boolean(bool) override { return add(value_cost); }
  bool number_integer(number_integer_t) override { return add(value_cost); }
  bool number_unsigned(number_unsigned_t) override { return add(value_cost); }
  bool number_float(number_float_t, const string_t&) override { return add(value_cost); }
  bool string(string_t&) override { return add(value_cost + string_cost); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open() && add(value_cost + object_cost); }
  bool key(string_t&) override { return add(member_cost); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open() && add(value_cost + array_cost); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  bool too_large() const { return too_large_; }

 private:
  bool add(std::size_t cost) {
    used_ += cost;
    too_large_ = used_ > budget_;
    return !too_large_;
  }
  bool open() { return depth_++ < max_json_depth; }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t budget_;
  std::size_t used_ = 0;
  std::size_t depth_ = 0;
  bool too_large_ = false;
};

struct TooDeep {};

std::optional<nlohmann::json> parse_checked(std::string_view text) {
  const auto limit_depth = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                       event == nlohmann::json::parse_event_t::array_start;
    if (opens && static_cast<std::size_t>(depth) >= max_json_depth) throw TooDeep{};
    return true;
  };
  try {
    auto value = nlohmann::json::parse(text.begin(), text.end(), limit_depth, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (const TooDeep&) {
    return std::nullopt;
  }
}

// The library skips a leading byte-order mark and takes a NUL byte for the end of the input.
bool plain_text(std::string_view text) {
  return !text.starts_with("\xEF\xBB\xBF") && text.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<nlohmann::json> parse_json_value(std::string_view text) {
  if (!plain_text(text)) return std::nullopt;
  if (auto mended = mend_lone_surrogates(text)) return parse_checked(*mended);
  return parse_checked(text);
}

std::variant<nlohmann::json, JsonFault> parse_json_within(std::string_view text, std::size_t budget) {
  if (!plain_text(text)) return JsonFault::invalid;
  auto mended = mend_lone_surrogates(text);
  if (mended) text = *mended;
  Measure measure(budget);
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &measure)) {
    return measure.too_large() ? JsonFault::too_large : JsonFault::invalid;
  }
  // Measured as valid and within the bounds, so this parse cannot fail.
  auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return JsonFault::invalid;
  return value;
}

}  // namespace mirtel
