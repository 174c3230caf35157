/*
 * Parses URLs through GLib's GUri and reshapes the result as a browser reports it: the scheme
 * lowercased, and for the special schemes the host lowercased and the default port dropped.
 * parse_url accepts relaxed input. parse_strict_url first runs its own character, escape, scheme
 * and authority checks, then leaves the rest to GLib's strict mode. percent_decode turns escapes
 * into bytes under PercentRules; form_decode and first_form_value build form decoding on it, so
 * values come out decoded and as well-formed UTF-8.
 */
#include "base/url.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/utf8.h"

namespace mirtel {
namespace {

// Lets UriPtr release a parsed GUri with g_uri_unref on every return path.
struct UriUnref {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriUnref>;

struct SpecialScheme {
  std::string_view name;
  int default_port;  // -1: none
};

// The schemes whose hosts a browser's URL parser lowercases and whose default port it drops.
constexpr std::array<SpecialScheme, 6> special_schemes{
    {{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}, {"file", -1}}};

const SpecialScheme* find_special(std::string_view scheme) {
  for (const auto& s : special_schemes)
    if (s.name == scheme) return &s;
  return nullptr;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_unreserved(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool is_sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// What a strictly written URL may hold anywhere: printable ASCII, less the characters that
// delimit URLs in text.
bool is_url_char(char c) { return c > 0x20 && c < 0x7f && c != '"' && c != '<' && c != '>'; }

// [userinfo "@"] host [":" port]. Escapes stay out of the host: a browser decodes them, so
// what the opener would resolve is not what was written.
bool is_strict_authority(std::string_view authority) {
  std::string_view host_port = authority;
  // For "user:pw@host:8080" the userinfo is "user:pw" and host_port is "host:8080"; '@' itself is
  // not allowed in the userinfo, so "a@b@c" is refused.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    for (const char c : authority.substr(0, at))
      if (!is_unreserved(c) && !is_sub_delim(c) && c != ':' && c != '%') return false;
    host_port = authority.substr(at + 1);
  }
  std::size_t host_end = 0;
  if (host_port.starts_with('[')) {
    // The address itself is checked by the parser.
    host_end = host_port.find(']');
    if (host_end == std::string_view::npos) return false;
    for (const char c : host_port.substr(1, host_end - 1))
      if (hex_value(c) < 0 && c != ':' && c != '.') return false;
    ++host_end;
  } else {
    // With no ':' find gives npos, which min clamps to the size, so all of host_port is the host;
    // an empty host, as in ":80", is refused.
    host_end = std::min(host_port.find(':'), host_port.size());
    if (host_end == 0) return false;
    for (const char c : host_port.substr(0, host_end))
      if (!is_unreserved(c) && !is_sub_delim(c)) return false;
  }
  // For "[::1]:8080" host_end is 5, just past the bracket, so port is ":8080"; "host:" leaves a
  // lone ":" that passes the digit loop.
  const std::string_view port = host_port.substr(host_end);
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (const char c : port.substr(1))
    if (!is_digit(c)) return false;
  return true;
}

std::optional<Url> parse_with(std::string_view text, GUriFlags flags) {
  // An embedded NUL would end the C string GLib reads, so GLib would see less than url.text holds.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string owned(text);
  UriPtr uri(g_uri_parse(owned.c_str(), flags, nullptr));
  if (!uri) return std::nullopt;

  Url url;
  url.text = owned;
  url.scheme = ascii_lower(g_uri_get_scheme(uri.get()));
  const SpecialScheme* special = find_special(url.scheme);
  if (const char* host = g_uri_get_host(uri.get())) url.host = special ? ascii_lower(host) : host;
  const int port = g_uri_get_port(uri.get());
  if (port >= 0 && !(special && port == special->default_port)) url.port = port;
  url.path = g_uri_get_path(uri.get());
  if (const char* query = g_uri_get_query(uri.get())) url.query = query;
  return url;
}

}  // namespace

std::optional<AuthorityUrl> split_authority_url(std::string_view text) {
  const std::size_t scheme_end = text.find("://");
  // "://x" is refused, which keeps AuthorityUrl::scheme non-empty.
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  const std::string_view rest = text.substr(scheme_end + 3);
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  return AuthorityUrl{text.substr(0, scheme_end), rest.substr(0, authority_end), rest.substr(authority_end)};
}

bool is_url_scheme(std::string_view scheme) {
  if (scheme.empty() || !is_alpha(scheme.front())) return false;
  for (const char c : scheme)
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

std::optional<Url> parse_url(std::string_view text) {
  // Relaxed, because a browser accepts what RFC 3986 does not (a stray "%", for one); encoded,
  // so the query reaches the form decoder with its escapes intact.
  return parse_with(text, static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_PARSE_RELAXED));
}

std::optional<Url> parse_strict_url(std::string_view text) {
  for (const char c : text)
    if (!is_url_char(c)) return std::nullopt;
  // Every "%" starts a complete escape.
  if (!percent_decode(text, PercentRules{})) return std::nullopt;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || !is_url_scheme(text.substr(0, colon))) return std::nullopt;
  // A scheme holds no ':', so a "//" after it makes the first "://".
  if (text.substr(colon + 1).starts_with("//")) {
    // The starts_with test ensures a "://" right at colon, so the split always has a value here.
    if (!is_strict_authority(split_authority_url(text)->authority)) return std::nullopt;
  }
  // GLib's strict mode adds what is left: the IP literal, the port's range.
  return parse_with(text, G_URI_FLAGS_ENCODED);
}

std::optional<std::string> percent_decode(std::string_view text, PercentRules rules) {
  using BadEscape = PercentRules::BadEscape;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && rules.plus_is_space) {
      out += ' ';
      continue;
    }
    if (c != '%') {
      out += c;
      continue;
    }
    // An index past the end gives -1, so a '%' near the end counts as a bad escape.
    const int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (hi >= 0 && lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
      continue;
    }
    // at_end holds when fewer than two bytes follow the '%': in "ab%4" it is kept under
    // keep_at_end, while "%4x" is rejected.
    const bool at_end = text.size() - i <= 2;
    if (rules.bad_escape == BadEscape::reject || (rules.bad_escape == BadEscape::keep_at_end && !at_end)) {
      return std::nullopt;
    }
    // The '%' is copied alone; the bytes after it are read as ordinary text on the next passes.
    out += c;
  }
  return out;
}

std::string form_decode(std::string_view encoded) {
  const PercentRules form{.bad_escape = PercentRules::BadEscape::keep, .plus_is_space = true};
  // With keep, percent_decode never returns nothing, so the dereference has a value.
  return lossy_utf8(*percent_decode(encoded, form));
}

std::optional<std::string> first_form_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // An empty piece, from "&&" or a trailing '&', is skipped; a piece without '=' is a name with
    // an empty value.
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string_view raw_name = piece.substr(0, eq);
    const std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    // Names match after decoding, so "a%62=1" matches "ab"; later pairs of the same name are never
    // read.
    if (form_decode(raw_name) == name) return form_decode(raw_value);
  }
  return std::nullopt;
}

}  // namespace mirtel
