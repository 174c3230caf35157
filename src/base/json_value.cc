#include "base/json_value.h"

namespace mirtel {
namespace {

struct TooDeep {};

}  // namespace

std::optional<nlohmann::json> parse_json_value(std::string_view text) {
  // The library skips a leading byte-order mark and takes a NUL byte for the end of the input.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return std::nullopt;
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

}  // namespace mirtel
