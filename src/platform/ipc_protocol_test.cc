/*
 * Checks the wire rules one function at a time with table-driven cases. They cover which Origin
 * headers give a caller, how paths decode to command names, and which requests admit passes,
 * refuses or silences. They also cover how bodies decode within the nesting and structure bounds,
 * how headers are stored, that header and scheme handling ignore the C locale, and how each kind
 * of result is encoded. Each loop sets SCOPED_TRACE or streams the case name, so a failure names
 * its row.
 */
#include "platform/ipc_protocol.h"

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "expect_ok.h"
#include "fake_app.h"
#include "scoped_env.h"

namespace mirtel::platform {
namespace {

using namespace std::string_literals;

// Rejected rows leave local and url as false and empty; the loop skips those fields for them.
TEST(CallerOrigin, ReadsOnlyWellFormedOrigins) {
  struct Case {
    const char* header;
    bool accepted;
    bool local;
    const char* url;
  } cases[] = {
      {"mirtel://mirtel.localhost", true, true, ""},
      {"https://mirtel.ru", true, false, "https://mirtel.ru/"},
      {"http://localhost:3100", true, false, "http://localhost:3100/"},
      {"mirtel://mirtel.localhost:1", true, false, "mirtel://mirtel.localhost:1/"},
      {"null", false, false, ""},
      {"", false, false, ""},
      {"https://mirtel.ru/", false, false, ""},
      {"https://mirtel.ru/x?y", false, false, ""},
      {"https://user@mirtel.ru", false, false, ""},
      {"https://", false, false, ""},
      {"://mirtel.ru", false, false, ""},
      {"1https://mirtel.ru", false, false, ""},
      {"https://mirtel.ru x", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto origin = caller_origin(c.header);
    // A mismatch in acceptance ends the test at once rather than going on to compare fields of an
    // unexpected value.
    ASSERT_EQ(origin.has_value(), c.accepted);
    if (!origin) continue;
    EXPECT_EQ(origin->local, c.local);
    EXPECT_EQ(origin->url, c.url);
  }
}

// The rows cover reserved characters, encoded slashes in either hex case, an embedded NUL that
// survives as a three-byte name, and non-hex or truncated escapes.
TEST(CommandFromPath, DecodesThePercentEncodedName) {
  struct Case {
    const char* path;
    std::optional<std::string> name;
  } cases[] = {
      {"/folder_read", "folder_read"},
      {"/plugin%3Adialog%7Cconfirm", "plugin:dialog|confirm"},
      {"/%2fx%2F", "/x/"},
      {"/a%00b", std::string("a\0b", 3)},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"folder_read", std::nullopt},
      {"/bad%zz", std::nullopt},
      {"/bad%2", std::nullopt},
      {"/bad%", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(command_from_path(c.path), c.name);
  }
}

// Every head() request is a POST carrying the marker the channel expects, so each row varies only
// the origin, path or window label.
class AdmitTest : public ::testing::Test {
 protected:
  static constexpr const char* marker = "0123456789abcdef0123456789abcdef";
  // "echo" is permitted to the window "main" from the local origin and from https://site.test.
  static bool check(std::string_view command, std::string_view label, const CallerOrigin& origin) {
    // The remote url includes the "/" that caller_origin appends, and it is compared whole, so a
    // subdomain does not match.
    return command == "echo" && label == "main" && (origin.local || origin.url == "https://site.test/");
  }
  Admission admit_head(RequestHead head) { return admit(head, marker, check); }
  static RequestHead head(std::string origin, std::string path = "/echo", std::string label = "main") {
    return RequestHead{"POST", std::move(path), std::move(origin), marker, std::move(label)};
  }
};

// The local caller is flagged local with its Origin echoed; the remote one carries its Origin plus
// "/" as url.
TEST_F(AdmitTest, LetsPermittedCallsThrough) {
  auto local = admit_head(head("mirtel://mirtel.localhost"));
  EXPECT_EQ(local.verdict, Admission::Verdict::pass);
  EXPECT_TRUE(local.caller.local);
  EXPECT_EQ(local.allow_origin, "mirtel://mirtel.localhost");

  auto remote = admit_head(head("https://site.test"));
  EXPECT_EQ(remote.verdict, Admission::Verdict::pass);
  EXPECT_EQ(remote.command, "echo");
  EXPECT_EQ(remote.caller.url, "https://site.test/");
}

// The caller's promise is rejected with a text naming the command; its own origin is echoed so
// that the page can read that text.
TEST_F(AdmitTest, RefusesBridgeCallsItMayNotMakeWithTheCommandsName) {
  // Each row expects refuse, the command's decoded name in the text, and the row's own Origin
  // echoed, "null" included.
  struct Case {
    const char* what;
    RequestHead head;
    const char* text;
  } cases[] = {
      {"unpermitted command", head("https://site.test", "/plugin%3Adialog%7Cconfirm"),
       "command plugin:dialog|confirm not allowed"},
      {"opaque origin", head("null"), "command echo not allowed"},
      {"foreign origin", head("https://evil.test"), "command echo not allowed"},
      {"subdomain", head("https://a.site.test"), "command echo not allowed"},
      {"other window", head("https://site.test", "/echo", "other"), "command echo not allowed"},
      {"unlabelled view", head("https://site.test", "/echo", ""), "command echo not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto refused = admit_head(c.head);
    EXPECT_EQ(refused.verdict, Admission::Verdict::refuse);
    EXPECT_EQ(refused.text, c.text);
    EXPECT_EQ(refused.allow_origin, *c.head.origin);
  }
}

// The rows break admit's silence rules in turn: a missing Origin or marker, and a marker differing
// in value, case or length. Others are an empty marker, a GET, a path with no command or a bad
// escape, and an Origin with a trailing slash.
TEST_F(AdmitTest, SilencesRequestsThatAreNotTheBridges) {
  struct Case {
    const char* what;
    RequestHead head;
  } cases[] = {
      {"no origin", {"POST", "/echo", std::nullopt, marker, "main"}},
      {"no marker", {"POST", "/echo", "https://site.test", std::nullopt, "main"}},
      {"another marker", {"POST", "/echo", "https://site.test", "1", "main"}},
      {"the marker in capitals",
       {"POST", "/echo", "https://site.test", "0123456789ABCDEF0123456789ABCDEF", "main"}},
      {"the marker cut short",
       {"POST", "/echo", "https://site.test", "0123456789abcdef0123456789abcde", "main"}},
      {"empty marker", {"POST", "/echo", "https://site.test", "", "main"}},
      {"GET", {"GET", "/echo", "https://site.test", marker, "main"}},
      {"no command", head("https://site.test", "/")},
      {"malformed command", head("https://site.test", "/ec%zzho")},
      {"malformed origin", head("https://site.test/")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto admission = admit_head(c.head);
    EXPECT_EQ(admission.verdict, Admission::Verdict::silence);
    // Silence echoes no Origin, so the page cannot read the response.
    EXPECT_TRUE(admission.allow_origin.empty());
  }
  // Without a marker of its own the channel lets nothing through.
  EXPECT_EQ(admit(RequestHead{"POST", "/echo", "https://site.test", "", "main"}, "", check).verdict,
            Admission::Verdict::silence);
}

// decode_body takes its Bytes by value, so the original stays for comparison. NUL, 0xff and a
// brace show that nothing is decoded.
TEST(DecodeBody, RawBytesPassUnchanged) {
  Bytes bytes{0, 1, 0xff, '{'};
  auto body = decode_body("raw", bytes, "folder_write");
  ASSERT_TRUE(body);
  EXPECT_EQ(std::get<Bytes>(*body), bytes);
}

// Every malformed row fails with the same text. The rows are an unknown or empty kind, truncated
// or empty JSON, two values, trailing bytes, the bom and nul bodies, and very deep nesting.
TEST(DecodeBody, JsonMustBeOneValueOfBoundedNesting) {
  auto text = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  auto good = decode_body("json", text(R"({"key":"k","n":[1,2]})"), "folder_read");
  ASSERT_TRUE(good);
  EXPECT_EQ(std::get<nlohmann::json>(*good)["n"][1], 2);

  // At 100000 levels this gives the invalid-or-deep text, not the too-many-values one.
  const std::string deep = R"({"id":"x","req":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  const std::string bom = "\xEF\xBB\xBF{}";
  const std::string nul("{}\0", 3);
  using Case = std::pair<std::string, std::string>;
  for (auto [kind, body] :
       {Case{"json", "{"}, Case{"json", ""}, Case{"", "{}"}, Case{"text", "{}"}, Case{"json", "{} {}"},
        Case{"json", "{}x"}, Case{"json", bom}, Case{"json", nul}, Case{"json", deep}}) {
    auto bad = decode_body(kind, text(body), "agent_call");
    // Only the first 40 bytes are printed, so the deep row does not flood the log.
    ASSERT_FALSE(bad) << kind << " " << body.substr(0, 40);
    EXPECT_EQ(bad.error(), "command agent_call: arguments are not valid JSON or nested too deeply");
  }

  // Nesting that the program can copy and write out again is taken.
  const std::string nested = R"({"req":)" + std::string(500, '[') + std::string(500, ']') + "}";
  // At 500 levels the value is taken, and dump reproduces the text exactly.
  auto taken = decode_body("json", text(nested), "agent_call");
  ASSERT_OK(taken);
  EXPECT_EQ(std::get<nlohmann::json>(*taken).dump(), nested);
}

// Decoded values cost many times their text; what the arguments may take is bounded, the bytes
// of their texts aside, and a text cut in the middle of a character still arrives.
TEST(DecodeBody, JsonArgumentsAreBoundedAndTakeAnyText) {
  auto array_of = [](const std::string& item, std::size_t count) {
    std::string text = R"({"key":"k","req":[)";
    for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + item;
    return text + "]}";
  };
  // 64 MiB / 16 gives 4194304 numbers; the text and object rows use half, 2097152, since each of
  // those costs more.
  const std::size_t too_many = max_argument_structure / 16;  // far more values than fit
  // An empty failure means the row must decode. The long-text row, one character past
  // max_argument_structure in a single string, is taken because string bytes lie outside the
  // bound.
  struct Case {
    const char* what;
    std::string text;
    std::string failure;  // empty: taken
  } cases[] = {
      {"numbers", array_of("1", too_many), "command agent_call: arguments have too many values"},
      {"empty texts", array_of(R"("")", too_many / 2), "command agent_call: arguments have too many values"},
      {"empty objects", array_of("{}", too_many / 2), "command agent_call: arguments have too many values"},
      {"a thousand numbers", array_of("1", 1000), ""},
      {"one long text", R"({"key":"k","req":")" + std::string(max_argument_structure + 1, 'x') + R"("})", ""},
  };
  for (const auto& c : cases) {
    auto body = decode_body("json", Bytes(c.text.begin(), c.text.end()), "agent_call");
    if (!c.failure.empty()) {
      ASSERT_FALSE(body) << c.what;
      EXPECT_EQ(body.error(), c.failure) << c.what;
      continue;
    }
    ASSERT_OK(body) << c.what;
    const auto& args = std::get<nlohmann::json>(*body);
    EXPECT_EQ(args["key"], "k"s) << c.what;
    // A taken value must also be accepted by CommandResult::value without throwing.
    EXPECT_NO_THROW((void)CommandResult::value(args)) << c.what;
  }

  // The escape is only the first half of a surrogate pair; decoding must still succeed.
  const std::string cut = R"({"key":"k","req":{"text":"cut \ud83d"}})";
  auto body = decode_body("json", Bytes(cut.begin(), cut.end()), "agent_call");
  ASSERT_TRUE(body);
  EXPECT_EQ(std::get<nlohmann::json>(*body)["req"]["text"], "cut \xEF\xBF\xBD"s);
}

// The second "x-id" lowers to an existing key and is dropped. Names are lowered, values kept as
// given.
TEST(AddHeader, LowerCasesNamesAndKeepsTheFirstValue) {
  Headers headers;
  add_header(headers, "X-Id", "first");
  add_header(headers, "x-id", "second");
  add_header(headers, "X-KEY", "k");
  EXPECT_EQ(headers, (Headers{{"x-id", "first"}, {"x-key", "k"}}));
}

// The window's toolkit sets the user's locale. In a Turkish one the C library lowers 'I' to the
// dotless i (or leaves it), and in a single-byte one it takes bytes above ASCII for letters.
TEST(LocaleIndependence, HeaderNamesAndOriginSchemesAreReadAsAscii) {
  // The locale is built into a temporary directory, so nothing needs installing on the system.
  testing::TempDir dir;
  const std::string name = "tr_TR.ISO-8859-9";
  const std::string make =
      "localedef -i tr_TR -f ISO-8859-9 '" + (dir.path() / name).string() + "' >/dev/null 2>&1";
  // localedef answers 1 for mere warnings; whether the locale stands is what counts.
  [[maybe_unused]] const int made = std::system(make.c_str());
  if (!std::filesystem::exists(dir.path() / name)) {
    GTEST_SKIP() << "no Turkish locale can be made here";
  }
  // LOCPATH points the C library's locale lookup at that directory.
  testing::ScopedEnv locale_path("LOCPATH", dir.path().c_str());
  // The rest of the tests run in the C locale, however this one ends.
  struct CLocaleAtEnd {
    ~CLocaleAtEnd() { std::setlocale(LC_ALL, "C"); }
  } c_locale_at_end;
  ASSERT_NE(std::setlocale(LC_ALL, name.c_str()), nullptr);
  Headers headers;
  add_header(headers, "X-ID", "id");
  // A byte above ASCII in a name must stay as it is rather than be lowered by locale rules.
  add_header(headers, "X-\xC0", "other");
  const bool letter_scheme_read = caller_origin("\xC0://example.com").has_value();
  EXPECT_EQ(headers, (Headers{{"x-id", "id"}, {"x-\xC0", "other"}}));
  EXPECT_FALSE(letter_scheme_read) << "a scheme is ASCII";
}

TEST(EncodeResult, MarksEachKindOfAnswer) {
  // nlohmann::json's default object keeps keys sorted, so "a" is written before "b".
  auto value = encode_result(CommandResult::value({{"b", 1}, {"a", "x"}}));
  EXPECT_EQ(value.status, 200u);
  EXPECT_EQ(value.content_type, "application/json");
  EXPECT_EQ(std::string(value.body.begin(), value.body.end()), R"({"a":"x","b":1})");

  auto bytes = encode_result(CommandResult::bytes({0, 'a', 0xff}));
  EXPECT_EQ(bytes.status, 200u);
  EXPECT_EQ(bytes.content_type, "application/octet-stream");
  EXPECT_EQ(bytes.body, (Bytes{0, 'a', 0xff}));

  // Quotes, a newline and a closing script tag all survive the round trip through JSON parsing.
  auto failure = encode_result(CommandResult::failure("bad \"path\"\n</script>"));
  EXPECT_EQ(failure.status, 400u);
  EXPECT_EQ(nlohmann::json::parse(failure.body), "bad \"path\"\n</script>"s);
}

TEST(EncodeResult, InvalidUtf8InAFailureStillGivesJson) {
  // Bytes that are not UTF-8 still yield a parseable JSON string, through encode_result's replace
  // handler.
  auto failure = encode_result(CommandResult::failure("name \xff\xfe"));
  EXPECT_EQ(failure.status, 400u);
  EXPECT_TRUE(nlohmann::json::parse(failure.body).is_string());
}

}  // namespace
}  // namespace mirtel::platform
