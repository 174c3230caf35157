/*
 * Reads a manifest body as JSON and finds text values in it by a path of object keys.
 */
#include "agent/manifest.h"

namespace mirtel {

Outcome<nlohmann::json> parse_manifest(const Bytes& body) {
  try {
    return nlohmann::json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::exception& e) {
    // A parse error becomes a failed Outcome with the library's message, instead of an escaping
    // exception.
    return fail(e.what());
  }
}

std::optional<std::string> text_at(const nlohmann::json& doc, std::initializer_list<std::string_view> keys) {
  const nlohmann::json* value = &doc;
  for (std::string_view key : keys) {
    // With keys {"bridge", "file"}, a document whose "bridge" is a string stops here with nothing.
    if (!value->is_object()) return std::nullopt;
    const auto it = value->find(std::string(key));
    if (it == value->end()) return std::nullopt;
    value = &*it;
  }
  if (!value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace mirtel
