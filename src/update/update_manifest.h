// The update manifest served at the update endpoint:
//   {"version": "1.3.0", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x64": {"url": "...", "signature": "<base64 of a .minisig file>"}}}
// "notes" and "pub_date" are optional and unused: text, or null, which counts as absent; any
// other value fails the check. The version is a semantic version of at most
// max_version_length characters, since the question shows it as written.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/outcome.h"

namespace mirtel::update {

inline constexpr std::size_t max_version_length = 256;

struct Update {
  std::string version;    // as the manifest writes it
  std::string url;        // of the archive
  std::string signature;  // base64 of the archive's minisign signature file
};

// An update when the manifest names a version newer than current_version, nothing when it
// does not, a failure when the manifest cannot be read or has no entry for platform.
Outcome<std::optional<Update>> read_update_manifest(std::string_view json_text, std::string_view platform,
                                                    std::string_view current_version);

}  // namespace mirtel::update
