/*
 * Table-driven tests of parse_url's browser-like normalization, and of form_decode decoding bytes
 * first and then reading them as lossy UTF-8.
 */
#include "base/url.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace mirtel {
namespace {

TEST(ParseUrl, ReportsHostAndPortAsABrowserDoes) {
  struct Case {
    const char* text;
    const char* scheme;
    std::optional<std::string> host;
    std::optional<int> port;
    const char* path;
    std::optional<std::string> query;
  };
  // Here the default port is dropped only for a special scheme ("custom" keeps its host's case and
  // port 80), escapes stay encoded, "?" alone gives an empty query rather than none, and the
  // relaxed parse accepts "%zz".
  const Case cases[] = {
      {"HTTP://Sub.Example.COM:80/a%2Fb?Q=%2B+1#f", "http", "sub.example.com", {}, "/a%2Fb", "Q=%2B+1"},
      {"https://example.com:443/", "https", "example.com", {}, "/", {}},
      {"https://example.com:80/", "https", "example.com", 80, "/", {}},
      {"http://localhost:3100", "http", "localhost", 3100, "", {}},
      {"https://example.com/%zz?", "https", "example.com", {}, "/%zz", ""},
      {"custom://Host:80/p", "custom", "Host", 80, "/p", {}},
      {"mailto:a@b.c", "mailto", {}, {}, "a@b.c", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Url> url = parse_url(c.text);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->text, c.text);
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query, c.query);
  }
  // Port 99999 is out of range, so even the relaxed parse refuses it.
  for (const char* text : {"/relative/path", "no url", "", "https://example.com:99999/"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_url(text));
  }
}

TEST(FormDecode, DecodesBytesThenReadsThemAsLossyUtf8) {
  const struct {
    const char* encoded;
    std::string decoded;
  } cases[] = {
      {"a+b%20c", "a b c"},
      {"%41%2b%2B", "A++"},
      {"%zz%4%", "%zz%4%"},
      {"%D0%BF%D1%80", "\u043F\u0440"},
      {"%F0%9F%98%80", "\U0001F600"},
      {"%FF", "\uFFFD"},
      {"%E2%82", "\uFFFD"},  // one truncated sequence, one replacement
      {"%E2%82A", "\uFFFDA"},
      {"%C0%80", "\uFFFD\uFFFD"},                    // overlong
      {"%ED%A0%80", "\uFFFD\uFFFD\uFFFD"},           // surrogate
      {"%F4%90%80%80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {"a%00b", std::string("a\0b", 3)},
  };
  // Bad escapes survive as text; each invalid maximal subpart becomes one U+FFFD, so "%E2%82A"
  // still ends in 'A', and "%00" is kept as a byte.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(form_decode(c.encoded), c.decoded);
  }
}

}  // namespace
}  // namespace mirtel
