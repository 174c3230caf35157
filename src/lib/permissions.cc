/*
 * Decides whether a command call is permitted: each rule in the context names a command and a
 * window and either admits local callers or gives a remote URL pattern. The pattern and the
 * caller's URL are both split into a lowercase scheme and host, a port without the scheme's
 * default, and a path, then compared exactly except for a trailing-star path prefix. The first
 * matching rule grants; no match denies.
 */
#include "lib/permissions.h"

#include <algorithm>
#include <optional>

#include "base/ascii.h"
#include "base/url.h"

namespace mirtel {
namespace {

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;  // empty for the scheme's default port
  std::string path;
};

std::string_view default_port(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return {};
}

// Splits "scheme://host[:port]/path?query#fragment" (only hierarchical URLs can match a rule).
std::optional<UrlParts> split_url(std::string_view url) {
  const auto pieces = split_authority_url(url);
  if (!pieces) return std::nullopt;
  UrlParts parts;
  parts.scheme = ascii_lower(pieces->scheme);
  const std::string_view authority = pieces->authority;
  const std::string_view tail = pieces->tail;
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  const auto bracket = authority.rfind(']');
  const auto colon = authority.rfind(':');
  std::string_view host = authority;
  // A colon after the last ']' starts a port; colons inside an IPv6 bracket belong to the host.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    std::string_view port = authority.substr(colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    // Leading zeros are dropped but one digit is kept: "0443" becomes "443", which equals https's
    // default and is stored empty like an absent port; "000" becomes "0".
    port.remove_prefix(std::min(port.find_first_not_of('0'), port.size() - 1));
    if (port != default_port(parts.scheme)) parts.port = std::string(port);
  }
  if (host.empty()) return std::nullopt;
  parts.host = ascii_lower(host);
  parts.path = std::string(tail.substr(0, tail.find_first_of("?#")));
  if (parts.path.empty()) parts.path = "/";
  return parts;
}

bool path_matches(std::string_view pattern, std::string_view path) {
  if (pattern.empty() || pattern == "/" || pattern == "/*") return true;
  if (pattern.back() == '*')
    return path.substr(0, pattern.size() - 1) == pattern.substr(0, pattern.size() - 1);
  return path == pattern;
}

bool remote_matches(std::string_view pattern_text, std::string_view url_text) {
  const auto pattern = split_url(pattern_text);
  const auto url = split_url(url_text);
  if (!pattern || !url) return false;
  return pattern->scheme == url->scheme && pattern->host == url->host && pattern->port == url->port &&
         path_matches(pattern->path, url->path);
}

}  // namespace

bool permission_allows(const Context& context, std::string_view command, std::string_view window_label,
                       const CallerOrigin& origin) {
  for (const PermissionRule& rule : context.permissions) {
    if (rule.command != command || rule.window != window_label) continue;
    // A local rule admits only local callers; a remote rule admits only non-local callers whose
    // URL matches its pattern.
    if (rule.local ? origin.local : (!origin.local && remote_matches(rule.remote_pattern, origin.url)))
      return true;
  }
  return false;
}

}  // namespace mirtel
