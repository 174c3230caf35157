// URL parsing for the navigation policy (the parts it looks at, with the host and port as a
// browser's URL parser reports them), and the percent decoding of URL pieces.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirtel {

struct Url {
  std::string text;                  // the text that was parsed, unchanged
  std::string scheme;                // lower case
  std::optional<std::string> host;   // lower case for http, https, ws, wss, ftp and file
  std::optional<int> port;           // only when the URL names one other than its scheme's default
  std::string path;                  // percent-encoded, as written
  std::optional<std::string> query;  // percent-encoded, without the "?"
};

// Parses an absolute URL; nothing for a relative reference or text that is no URL.
std::optional<Url> parse_url(std::string_view text);

// Parses an absolute URL only when it is written strictly: printable ASCII other than '"', '<'
// and '>', every "%" opening an escape of two hex digits, a scheme of RFC 3986, and after "//" a
// non-empty host (a name of RFC 3986 without escapes, or an IP literal in brackets) with at most
// a decimal port. Characters that browsers leave unescaped ("|", "[", "{", ...) may follow it.
std::optional<Url> parse_strict_url(std::string_view text);

// A URL with an authority, split at its first "://": the scheme, then the authority up to the
// first '/', '?' or '#', then the rest from there on. Nothing is checked or lowered.
struct AuthorityUrl {
  std::string_view scheme;  // never empty
  std::string_view authority;
  std::string_view tail;
};

// Nothing when text has no "://" or nothing before it.
std::optional<AuthorityUrl> split_authority_url(std::string_view text);

// A scheme of RFC 3986: an ASCII letter, then ASCII letters, digits, '+', '-' and '.'.
bool is_url_scheme(std::string_view scheme);

// How percent_decode reads what is not a "%XX" pair of two hex digits (either case).
struct PercentRules {
  enum class BadEscape {
    reject,       // the text cannot be decoded
    keep,         // the '%' is a byte like any other
    keep_at_end,  // kept when fewer than two bytes follow it, the text rejected otherwise
  };
  BadEscape bad_escape = BadEscape::reject;
  bool plus_is_space = false;  // as form encoding has it
};

// The bytes that text encodes; nothing when rules reject it. The bytes need not be UTF-8.
std::optional<std::string> percent_decode(std::string_view text, PercentRules rules);

// application/x-www-form-urlencoded decoding of one name or value: "+" is a space, "%XX" a
// byte, and the bytes are read as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string form_decode(std::string_view encoded);

// The decoded value of the first pair in a form-encoded query whose decoded name is name.
std::optional<std::string> first_form_value(std::string_view query, std::string_view name);

}  // namespace mirtel
