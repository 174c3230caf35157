// Semantic versions (2.0.0) and their precedence.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirtel::update {

struct SemVer {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers; empty for a release
  std::string build;                     // ignored by precedence
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]"; one leading "v" is tolerated, since manifests
// often carry tag names. Nothing else (spaces, missing parts, leading zeros) is accepted.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence order: build metadata is ignored and a pre-release ranks below its release.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace mirtel::update
