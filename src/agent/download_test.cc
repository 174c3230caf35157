/*
 * Tests download_base for each MIRTEL_DEV value, bin_dir's creation and failure cases, and
 * http_get against a ServiceMock serving set replies, redirects and faulty deliveries. Each
 * HttpGetTest case runs the coroutine to completion with run_task on a FakeApp rooted in a
 * temporary home. It then checks either the exact body bytes or the exact failure text.
 */
#include "agent/download.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "expect_ok.h"
#include "fake_app.h"
#include "scoped_env.h"
#include "service_mock/archive_builder.h"
#include "service_mock/run_task.h"
#include "service_mock/service_mock.h"

namespace mirtel {
namespace {

using testing::FakeApp;
using testing::MockReply;
using testing::ServiceMock;
using testing::TempDir;

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Only the exact string "1" selects the development server. A trailing newline, a leading space,
// "true", "01", empty and unset all give the site.
TEST(DownloadBase, OnlyExactlyOneSelectsTheDevelopmentServer) {
  TempDir dir;
  const std::string site = "https://" + testing::fake_context().site_host;
  struct Case {
    const char* value;  // nullptr: unset
    std::string expected;
  };
  const Case cases[] = {
      {"1", "http://localhost:3100"},
      {"1\n", site},
      {"true", site},
      {"01", site},
      {"", site},
      {" 1", site},
      {nullptr, site},
  };
  for (const Case& c : cases) {
    // Set before the application's threads start: they read the environment.
    testing::ScopedEnv dev("MIRTEL_DEV", c.value);
    FakeApp app(dir.path());
    EXPECT_EQ(download_base(app), c.expected) << (c.value ? c.value : "(unset)");
  }
}

// The second call meets an existing directory. make_dirs takes its EEXIST branch, confirms a
// directory and succeeds.
TEST(BinDir, CreatesBinInTheApplicationDataDirectory) {
  TempDir home;
  FakeApp app(home.path());
  auto dir = bin_dir(app);
  ASSERT_OK(dir);
  EXPECT_EQ(*dir, home.path() / ".local/share/ru.mirtel.app/bin");
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
  EXPECT_TRUE(bin_dir(app)) << "an existing directory is fine";
}

// mkdir gives EEXIST, but the directory check fails, so the raw EEXIST text comes back and the
// file is left untouched.
TEST(BinDir, RegularFileInTheWayFailsWithTheSystemText) {
  TempDir home;
  FakeApp app(home.path());
  const auto data = home.path() / ".local/share/ru.mirtel.app";
  std::filesystem::create_directories(data);
  std::ofstream(data / "bin") << "x";
  auto dir = bin_dir(app);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), system_error_text(EEXIST));
  EXPECT_TRUE(std::filesystem::is_regular_file(data / "bin"));
}

// An empty home gives no data directory, and its failure text passes through unchanged.
TEST(BinDir, UnknownDataDirectoryGivesTheShellText) {
  FakeApp app("");
  auto dir = bin_dir(app);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "unknown path");
}

class HttpGetTest : public ::testing::Test {
 protected:
  Outcome<Bytes> get(const std::string& path, HttpLimits limits = {}) {
    return testing::run_task(app_, http_get(app_, mock_.base() + path, limits));
  }
  Outcome<Bytes> get_at_most(const std::string& path, std::size_t max_body) {
    return testing::run_task(app_, http_get(app_, mock_.base() + path, HttpLimits{}, max_body));
  }
  TempDir home_;
  FakeApp app_{home_.path()};
  ServiceMock mock_;
};

// Any 2xx status counts as success, including 204 with an empty body and 201 with 300000 bytes,
// which all come back whole.
TEST_F(HttpGetTest, SuccessBodiesComeBackWhole) {
  struct Case {
    int status;
    std::string body;
  };
  const Case cases[] = {{200, "abc"}, {200, ""}, {204, ""}, {201, std::string(300000, 'z')}};
  for (const Case& c : cases) {
    mock_.set("/x", MockReply{.status = c.status, .body = c.body});
    auto body = get("/x");
    ASSERT_OK(body) << c.status;
    EXPECT_EQ(text_of(*body), c.body) << c.status;
  }
}

// Every non-2xx status becomes "<url>: HTTP <code> <phrase>", with the server's body text dropped.
// This includes 304, and 302 with no Location. 599 has no registered phrase, so it gets "<unknown
// status code>".
TEST_F(HttpGetTest, RefusedStatusNamesTheUrlAndTheRegisteredPhrase) {
  struct Case {
    int status;
    const char* expected_tail;
  };
  const Case cases[] = {
      {404, ": HTTP 404 Not Found"},
      {304, ": HTTP 304 Not Modified"},
      {302, ": HTTP 302 Found"},  // no Location: nothing to follow
      {500, ": HTTP 500 Internal Server Error"},
      {413, ": HTTP 413 Content Too Large"},
      {599, ": HTTP 599 <unknown status code>"},
  };
  for (const Case& c : cases) {
    mock_.set("/file", MockReply{.status = c.status, .body = "server text"});
    auto body = get("/file");
    ASSERT_FALSE(body) << c.status;
    EXPECT_EQ(body.error(), mock_.base() + "/file" + c.expected_tail);
  }
}

TEST_F(HttpGetTest, UnregisteredPathIsNotFound) {
  auto body = get("/cli/9.9.9/manifest.json");
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), mock_.base() + "/cli/9.9.9/manifest.json: HTTP 404 Not Found");
}

TEST_F(HttpGetTest, RedirectsAreFollowed) {
  mock_.redirect("/old", 302, "/middle");
  mock_.redirect("/middle", 308, mock_.base() + "/new");
  mock_.set("/new", "moved body");
  auto body = get("/old");
  ASSERT_OK(body);
  EXPECT_EQ(text_of(*body), "moved body");
}

// The failure names the URL as requested (/old), not the redirect target (/gone).
TEST_F(HttpGetTest, RedirectToAMissingFileNamesTheUrlAsPassed) {
  mock_.redirect("/old", 301, "/gone");
  auto body = get("/old");
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), mock_.base() + "/old: HTTP 404 Not Found");
}

// A redirect loop ends with no usable status, so it gets the network prefix.
TEST_F(HttpGetTest, EndlessRedirectsAreANetworkFailure) {
  mock_.redirect("/loop", 302, "/loop");
  auto body = get("/loop");
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().starts_with("сеть: ")) << body.error();
}

// Content-Encoding is ignored: the gzip bytes come back exactly as sent.
TEST_F(HttpGetTest, CompressedBodyIsNotDecoded) {
  const std::string packed = testing::gzip("plain text");
  mock_.set("/p.gz", MockReply{.body = packed, .headers = {{"Content-Encoding", "gzip"}}});
  auto body = get("/p.gz");
  ASSERT_OK(body);
  EXPECT_EQ(text_of(*body), packed);
}

// Both bodies had begun from the client's view, so the failure is the bare client description,
// with neither the prefix nor "HTTP". A one-second stall limit keeps the stalled case short.
TEST_F(HttpGetTest, BodyThatBreaksOffFailsWithoutTheNetworkPrefix) {
  mock_.set("/cut", MockReply{.body = "first part", .delivery = MockReply::Delivery::cut_short});
  // Nothing after the headers: the client's speed average is not held up by earlier bytes.
  mock_.set("/stall", MockReply{.body = "", .delivery = MockReply::Delivery::stalled});
  for (const char* path : {"/cut", "/stall"}) {
    auto body = get(path, HttpLimits{.connect_timeout_seconds = 30, .stall_seconds = 1});
    ASSERT_FALSE(body) << path;
    EXPECT_FALSE(body.error().empty()) << path;
    EXPECT_FALSE(body.error().starts_with("сеть: ")) << path << ": " << body.error();
    EXPECT_EQ(body.error().find("HTTP"), std::string::npos) << path << ": " << body.error();
  }
}

// The announced 10000000000 bytes exceed the default bound of 2<<30 = 2147483648, so the transfer
// is refused before the 1000 real bytes are read.
TEST_F(HttpGetTest, BodyAnnouncedLargerThanTheBoundIsRefusedBeforeItIsRead) {
  mock_.set("/huge", MockReply{.body = std::string(1000, 'x'),
                               .announced = 10'000'000'000,
                               .delivery = MockReply::Delivery::announced});
  auto body = get("/huge");
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), "сеть: response body larger than 2147483648 bytes");
}

// The bound is 1<<20 = 1048576. Exactly that many bytes fit, while one byte more or an endless
// stream fails with body_too_large.
TEST_F(HttpGetTest, BodyThatGrowsPastTheBoundIsRefused) {
  constexpr std::size_t bound = 1 << 20;
  struct Case {
    const char* path;
    MockReply reply;
    bool fits;
  };
  const Case cases[] = {
      {"/exact", MockReply{.body = std::string(bound, 'x')}, true},
      {"/one-more", MockReply{.body = std::string(bound + 1, 'x')}, false},
      {"/endless", MockReply{.body = std::string(64 * 1024, 'x'), .delivery = MockReply::Delivery::endless},
       false},
  };
  for (const Case& c : cases) {
    mock_.set(c.path, c.reply);
    auto body = get_at_most(c.path, bound);
    if (c.fits) {
      ASSERT_OK(body) << c.path;
      EXPECT_EQ(body->size(), bound);
    } else {
      ASSERT_FALSE(body) << c.path;
      EXPECT_EQ(body.error(), "сеть: response body larger than 1048576 bytes") << c.path;
    }
  }
}

// None of these URLs can yield a response: a malformed host, no URL at all, a port nothing listens
// on, and the file scheme. Each failure carries the prefix and a non-empty description.
TEST(HttpGet, RequestThatGetsNoResponseIsANetworkFailure) {
  TempDir home;
  FakeApp app(home.path());
  std::string closed_base;
  {
    // Destroying the mock at the end of the block leaves its address with no listener.
    ServiceMock gone;
    closed_base = gone.base();
  }
  for (const std::string& url : {std::string("http://[::1"), std::string("not a url"),
                                 closed_base + "/cli/latest", std::string("file:///etc/passwd")}) {
    auto body = testing::run_task(app, http_get(app, url));
    ASSERT_FALSE(body) << url;
    EXPECT_TRUE(body.error().starts_with("сеть: ")) << url << ": " << body.error();
    EXPECT_GT(body.error().size(), std::string("сеть: ").size()) << url;
  }
}

}  // namespace
}  // namespace mirtel
