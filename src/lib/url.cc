/*
 * Parses URLs with GLib's GUri into a Url with a lowercased scheme; for the special schemes a
 * browser knows, the host is also lowercased and the default port dropped. Also decodes
 * form-encoded text and finds the first value of a named field in a query string.
 */
#include "lib/url.h"

#include <glib.h>

#include <array>
#include <memory>

#include "lib/hex.h"
#include "lib/utf8.h"

namespace mirtel {
namespace {

struct UriUnref {
  // Lets UriPtr release the parsed GUri on every return path.
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriUnref>;

struct SpecialScheme {
  std::string_view name;
  int default_port;  // -1: none
};

// The schemes whose hosts a browser's URL parser lowercases and whose default port it drops.
constexpr std::array<SpecialScheme, 6> special_schemes{{
    {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}, {"file", -1}}};

const SpecialScheme* find_special(std::string_view scheme) {
  for (const auto& s : special_schemes)
    if (s.name == scheme) return &s;
  return nullptr;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = g_ascii_tolower(c);
  return out;
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  // An embedded NUL would cut the c_str() copy short, so such text is refused rather than parsed
  // as a shorter URL.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string owned(text);
  // Relaxed, because a browser accepts what RFC 3986 does not (a stray "%", for one); encoded,
  // so the query reaches the form decoder with its escapes intact.
  UriPtr uri(g_uri_parse(owned.c_str(),
                         static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_PARSE_RELAXED),
                         nullptr));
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

std::string form_decode(std::string_view encoded) {
  std::string bytes;
  bytes.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    // "a%2Bb+c" decodes to "a+b c"; a "%" without two hex digits after it, as in "100%" or "%zz",
    // is kept as it is.
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < encoded.size() && hex_value(encoded[i + 1]) >= 0 &&
               hex_value(encoded[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(encoded[i + 1]) * 16 + hex_value(encoded[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return lossy_utf8(bytes);
}

std::optional<std::string> first_form_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Empty pieces from "&&" or a trailing "&" are skipped, and a piece without "=" has an empty
    // value. For "a&&q=x+y&q=2" and the name "q" the result is "x y": names are decoded before
    // comparing, and the first match wins.
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string_view raw_name = piece.substr(0, eq);
    const std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    if (form_decode(raw_name) == name) return form_decode(raw_value);
  }
  return std::nullopt;
}

}  // namespace mirtel
