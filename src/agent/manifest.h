// The one entry of a download manifest that this build needs.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/outcome.h"

namespace mirtel {

struct ManifestEntry {
  std::string file;    // name of the download, relative to the manifest's directory
  std::string sha256;  // as the manifest writes it
};

// The body as JSON, or the JSON reader's error text.
Outcome<nlohmann::json> parse_manifest(const Bytes& body);

// The text found by following keys through nested objects; nothing when a key is missing or
// a value on the way has another type.
std::optional<std::string> text_at(const nlohmann::json& doc, std::initializer_list<std::string_view> keys);

}  // namespace mirtel
