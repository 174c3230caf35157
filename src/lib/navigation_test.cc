#include "lib/navigation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/url.h"
#include "eventually.h"
#include "fake_app.h"
#include "scoped_env.h"

namespace mirtel {
namespace {

using testing::FakeApp;
using testing::ScopedEnv;
using testing::TempDir;

// The host of the fake application's configuration.
const std::string& site_host() {
  static const std::string host = testing::fake_context().site_host;
  return host;
}

// "{site}" stands for the service's host, "{SITE}" for it in capitals.
std::string with_site(std::string text) {
  const std::string site = site_host();
  std::string upper = site;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  for (auto [mark, host] : {std::pair{"{site}", site}, std::pair{"{SITE}", upper}})
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.replace(at, 6, host);
  return text;
}

struct NavCase {
  const char* url;  // with "{site}" for the service's host
  bool dev;
  bool proceed;
  const char* opened;  // nullptr: nothing; "=": the URL itself
};

const NavCase nav_cases[] = {
    // The service's site: any subdomain, scheme and port; only the host counts.
    {"https://{site}/", false, true, nullptr},
    {"https://{site}/app?x=1#y", false, true, nullptr},
    {"https://a.{site}/", false, true, nullptr},
    {"https://a.b.c.{site}/x", false, true, nullptr},
    {"https://{SITE}/", false, true, nullptr},
    {"http://{site}/", false, true, nullptr},
    {"https://{site}:8443/", false, true, nullptr},
    {"http://{site}:3100/", false, true, nullptr},
    {"https://{site}/__open/", false, true, nullptr},
    {"https://evil{site}/", false, false, "="},
    {"https://{site}.evil.example/", false, false, "="},
    {"https://example.com/page", false, false, "="},
    // The development server, only in development mode and only as http://localhost:3100.
    {"http://localhost:3100/", true, true, nullptr},
    {"http://localhost:3100", true, true, nullptr},
    {"http://localhost:3100/", false, false, "="},
    {"http://localhost:3101/", true, false, "="},
    {"http://localhost/", true, false, "="},
    {"https://localhost:3100/", true, false, "="},
    {"http://127.0.0.1:3100/", true, false, "="},
    // What never leaves the computer stays in the window.
    {"about:blank", false, true, nullptr},
    {"data:text/html,hi", false, true, nullptr},
    {"blob:https://{site}/0b7c", false, true, nullptr},
    // A local file never loads in the window, whatever host its address names.
    {"file://{site}/etc/passwd", false, false, nullptr},
    {"file://a.{site}/home/user/.ssh/id_ed25519", false, false, nullptr},
    {"FILE://{site}/etc/passwd", false, false, nullptr},
    {"file://localhost/etc/passwd", true, false, nullptr},
    {"mirtel://mirtel.localhost/index.html", false, true, nullptr},
    // The local host name over http is any loopback server: never in the window.
    {"http://mirtel.localhost/index.html", false, false, "="},
    {"http://mirtel.localhost:8080/", false, false, "="},
    {"http://mirtel.localhost:3100/", true, false, "="},
    {"http://MIRTEL.LOCALHOST:8080/x", false, false, "="},
    {"https://mirtel.localhost/", false, false, "="},
    // Only schemes a browser or messenger takes are handed to the opener.
    {"mailto:someone@example.com", false, false, "="},
    {"tg://resolve?domain=example", false, false, "="},
    {"file:///etc/passwd", false, false, nullptr},
    {"custom-app://do/thing", false, false, nullptr},
    {"javascript:alert(1)", false, false, nullptr},
    {"tel:+123", false, false, nullptr},
    // The route that the page script sends new-window links to.
    {"https://{site}/__open?u=https%3A%2F%2Fexample.com%2Fa%3Fb%3D1", false, false,
     "https://example.com/a?b=1"},
    {"https://{site}/__open?u=https%3A%2F%2Fa.example&u=https%3A%2F%2Fb.example", false, false,
     "https://a.example"},
    {"https://{site}/__open?%75=https%3A%2F%2Fa.example", false, false, "https://a.example"},
    // "+" decodes to a blank, which no URL holds; an encoded "+" stays a plus.
    {"https://{site}/__open?u=https%3A%2F%2Fa.example%2Fx+y", false, false, nullptr},
    {"https://{site}/__open?u=https%3A%2F%2Fa.example%2Fx%2By", false, false, "https://a.example/x+y"},
    {"https://{site}/__open?x=1&&u=mailto%3Aa%40b.example", false, false, "mailto:a@b.example"},
    // Bytes that are no UTF-8 decode to U+FFFD, and a URL is ASCII.
    {"https://{site}/__open?u=https%3A%2F%2Fa.example%2F%FF", false, false, nullptr},
    // The target's own escapes must be complete.
    {"https://{site}/__open?u=https%3A%2F%2Fa.example%2F%2541", false, false, "https://a.example/%41"},
    {"https://{site}/__open?u=https%3A%2F%2Fa.example%2F%25zz", false, false, nullptr},
    {"https://{site}/__open?u=https%3A%2F%2Fa.example%2F%254", false, false, nullptr},
    {"https://sub.{site}/__open?u=tg%3A%2F%2Fresolve", false, false, "tg://resolve"},
    {"http://localhost:3100/__open?u=https%3A%2F%2Fa.example", true, false, "https://a.example"},
    {"https://{site}/__open?u=", false, false, nullptr},
    {"https://{site}/__open?u", false, false, nullptr},
    {"https://{site}/__open?u=%2Fetc%2Fpasswd", false, false, nullptr},
    {"https://{site}/__open?u=file%3A%2F%2F%2Fetc%2Fpasswd", false, false, nullptr},
    {"https://{site}/__open?u=javascript%3Aalert(1)", false, false, nullptr},
    {"https://{site}/__open?x=https%3A%2F%2Fa.example", false, false, nullptr},
    {"https://{site}/__open", false, false, nullptr},
};

TEST(Navigation, DecidesEveryKindOfTarget) {
  for (const NavCase& c : nav_cases) {
    const std::string text = with_site(c.url);
    SCOPED_TRACE(text + (c.dev ? " (dev)" : ""));
    ScopedEnv env("MIRTEL_DEV", c.dev ? "1" : nullptr);
    const std::optional<Url> url = parse_url(text);
    ASSERT_TRUE(url);
    const NavigationDecision decision = decide_navigation(*url, site_host());
    EXPECT_EQ(decision.proceed, c.proceed);
    std::optional<std::string> opened;
    if (c.opened) opened = std::string(c.opened) == "=" ? text : std::string(c.opened);
    EXPECT_EQ(decision.open_outside, opened);
  }
}

// The route's value as the page script sends it: encodeURIComponent of the link.
std::string encode_component(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || std::string_view("-_.!~*'()").find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += digits[u >> 4];
      out += digits[u & 0xF];
    }
  }
  return out;
}

TEST(Navigation, RouteOpensOnlyStrictAbsoluteUrls) {
  const struct {
    const char* link;
    bool opened;
  } cases[] = {
      // What a browser writes out for real links of the four schemes.
      {"https://example.com/a?b=1#c", true},
      {"http://example.com/", true},
      {"HTTPS://Example.COM/", true},
      {"https://example.com/issues?filter[state]=open&q=a|b^{c}`d\\e#x{y}", true},
      {"https://user:pw@example.com:8080/p/a%20b/%D0%BF", true},
      {"http://[::1]:8080/", true},
      {"https://xn--e1afmkfd.xn--p1ai/", true},
      {"https://a_b.example/", true},
      {"mailto:a@b.example", true},
      {"mailto:a@b.example?subject=hi%20there&cc=c@d.example", true},
      {"mailto:?to=a@b.example", true},
      {"tg://resolve?domain=example", true},
      {"tg://msg_url?url=https%3A%2F%2Fa.example", true},
      // Not absolute URLs, however leniently a parser might read them.
      {"http://a b.example/", false},
      {"https://", false},
      {"https:///path", false},
      {"http://exa%mple.com/", false},
      {"http://exa%41mple.com/", false},
      {"http://ex<a>.com/", false},
      {"http://a@b@example.com/", false},
      {"http://[bad/", false},
      {"http://[::1/", false},
      {"https://example.com:99999/", false},
      {"https://example.com:8o/", false},
      {"http:example.com", false},
      {"http:/example.com", false},
      {"https://example.com/a b", false},
      {"https://example.com/%zz", false},
      {"https://example.com/%4", false},
      {"https://example.com/\"a\"", false},
      {"https://example.com/\t", false},
      {"https://example.com/\x7f", false},
      {"https://пример.рф/", false},
      {"https://example.com/\xD0\xBF", false},
      {" https://example.com/", false},
      {"1https://example.com/", false},
      {"://example.com/", false},
      // mailto has no host; tg links name theirs ("tg://resolve").
      {"mailto:", false},
      {"mailto://a@b.example", false},
      {"mailto:a b@c.example", false},
      {"tg://", false},
      {"tg:resolve?domain=example", false},
      // Strict, but of a scheme the opener is not given.
      {"file:///etc/passwd", false},
      {"ftp://example.com/", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const std::optional<Url> route =
        parse_url(with_site("https://{site}/__open?u=") + encode_component(c.link));
    ASSERT_TRUE(route);
    const NavigationDecision decision = decide_navigation(*route, site_host());
    EXPECT_FALSE(decision.proceed);
    EXPECT_EQ(decision.open_outside, c.opened ? std::optional<std::string>(c.link) : std::nullopt);
  }
}

TEST(Navigation, OpensLinksOutsideOnThreadsOfTheirOwn) {
  TempDir home;
  FakeApp app(home.path());
  std::vector<std::string> expected;
  for (const NavCase& c : nav_cases) {
    const std::string text = with_site(c.url);
    SCOPED_TRACE(text);
    ScopedEnv env("MIRTEL_DEV", c.dev ? "1" : nullptr);
    EXPECT_EQ(on_navigation(app, text), c.proceed);
    if (c.opened) expected.push_back(std::string(c.opened) == "=" ? text : c.opened);
  }
  ASSERT_TRUE(testing::eventually("every link handed to the opener",
                                  [&] { return app.opened_urls().size() >= expected.size(); }));
  std::vector<std::string> opened = app.opened_urls();
  std::sort(opened.begin(), opened.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(opened, expected);
}

// An opener that fails by throwing: the link thread must swallow it, not end the process.
class ThrowingOpenerApp : public FakeApp {
 public:
  using FakeApp::FakeApp;

  struct Thrown : std::runtime_error {
    explicit Thrown(std::atomic<int>& released) : std::runtime_error("opener failed"), released_(&released) {}
    Thrown(const Thrown& other) = default;
    ~Thrown() override { ++*released_; }
    std::atomic<int>* released_;
  };

  Outcome<void> open_url(const std::string& url) override {
    static_cast<void>(FakeApp::open_url(url));
    throw Thrown(released);
  }

  std::atomic<int> released{0};
};

TEST(Navigation, DropsOpenerFailures) {
  TempDir home;
  ThrowingOpenerApp app(home.path());
  EXPECT_FALSE(on_navigation(app, "https://example.com/"));
  // The exception object is destroyed only once a handler has caught it.
  EXPECT_TRUE(
      testing::eventually("the opener's exception released", [&] { return app.released.load() > 0; }));
  EXPECT_EQ(app.opened_urls(), std::vector<std::string>{"https://example.com/"});
}

TEST(Navigation, CancelsTextItCannotParseAndOpensNothing) {
  TempDir home;
  FakeApp app(home.path());
  for (const char* text : {"/just/a/path", "https://example.com:99999/"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(on_navigation(app, text));
  }
  // A link opened afterwards is the only one that arrives.
  EXPECT_FALSE(on_navigation(app, "https://example.com/"));
  ASSERT_TRUE(testing::eventually("a link handed to the opener", [&] { return !app.opened_urls().empty(); }));
  EXPECT_EQ(app.opened_urls(), std::vector<std::string>{"https://example.com/"});
}

}  // namespace
}  // namespace mirtel
