/*
 * Table-driven checks of read_update_manifest, always with platform linux-x64 and current version
 * 1.2.8, plus one check of the fields an update carries. Most rows are built by manifest(), which
 * wraps a version and a platforms object in a full manifest with notes and a date. Hand-written
 * JSON covers shapes that manifest() cannot produce. Each row names one of three outcomes: an
 * update, no update, or a failure.
 */
#include "update/update_manifest.h"
#include "expect_ok.h"

#include <gtest/gtest.h>

namespace mirtel::update {
namespace {

// The default platforms object holds a complete linux-x64 entry, so rows that pass only a version
// vary nothing else.
std::string manifest(
    const std::string& version,
    const std::string& platforms = R"({"linux-x64": {"url": "https://x/m.tar.gz", "signature": "c2ln"}})") {
  return R"({"version": ")" + version +
         R"(", "notes": "n", "pub_date": "2026-01-01T00:00:00Z", "platforms": )" + platforms + "}";
}

struct Case {
  std::string name;
  std::string json;
  // update means ok with a value, none means ok without one, and failure means not ok.
  enum { update, none, failure } expected;
};

TEST(UpdateManifest, DecidesWhetherAnUpdateIsOffered) {
  // Worked precedences against 1.2.8: "1.2.9-beta.1" ranks above it although it is a pre-release,
  // and "1.2.8-rc.1" ranks below it. For lengths, "1.3.0-" is 6 characters, so 250 more make 256,
  // the limit, which is accepted; 251 more make 257, which is refused.
  const Case cases[] = {
      {"newer patch", manifest("1.2.9"), Case::update},
      {"newer with v prefix", manifest("v1.3.0"), Case::update},
      {"pre-release of the next version", manifest("1.2.9-beta.1"), Case::update},
      {"same version", manifest("1.2.8"), Case::none},
      {"same version, other build", manifest("1.2.8+42"), Case::none},
      {"pre-release of the current version", manifest("1.2.8-rc.1"), Case::none},
      {"older", manifest("1.1.99"), Case::none},
      // An older version is no update even where the manifest lacks this platform.
      {"older without platform", manifest("1.0.0", R"({"darwin-x64": {"url": "u", "signature": "s"}})"),
       Case::none},
      {"newer without platform", manifest("2.0.0", R"({"darwin-x64": {"url": "u", "signature": "s"}})"),
       Case::failure},
      {"platform entry without signature", manifest("2.0.0", R"({"linux-x64": {"url": "u"}})"),
       Case::failure},
      {"platform entry with empty url", manifest("2.0.0", R"({"linux-x64": {"url": "", "signature": "s"}})"),
       Case::failure},
      {"platform entry not an object", manifest("2.0.0", R"({"linux-x64": "u"})"), Case::failure},
      {"platforms not an object", manifest("2.0.0", "[]"), Case::failure},
      {"malformed version", manifest("2.0"), Case::failure},
      {"version a number", R"({"version": 2, "platforms": {}})", Case::failure},
      {"no version", R"({"platforms": {}})", Case::failure},
      {"no platforms", R"({"version": "2.0.0"})", Case::failure},
      {"notes not text", R"({"version": "2.0.0", "notes": 1, "platforms": {}})", Case::failure},
      {"date not text", R"({"version": "2.0.0", "pub_date": [], "platforms": {}})", Case::failure},
      // Writers without notes or a date often write null for them: it counts as absent.
      {"notes and date null",
       R"({"version": "2.0.0", "notes": null, "pub_date": null, )"
       R"("platforms": {"linux-x64": {"url": "u", "signature": "s"}}})",
       Case::update},
      {"notes and date absent",
       R"({"version": "2.0.0", "platforms": {"linux-x64": {"url": "u", "signature": "s"}}})", Case::update},
      // The question shows the version as written; a runaway text is no version.
      {"version of 256 characters", manifest("1.3.0-" + std::string(250, 'a')), Case::update},
      {"version of 257 characters", manifest("1.3.0-" + std::string(251, 'a')), Case::failure},
      {"version of 900,000 characters", manifest("1.3.0-" + std::string(900'000, 'a')), Case::failure},
      {"not JSON", "<html>", Case::failure},
      {"truncated", manifest("2.0.0").substr(0, 40), Case::failure},
      {"array", "[]", Case::failure},
  };
  // The row's name is streamed into every assertion so that a failing row identifies itself.
  for (const auto& c : cases) {
    auto result = read_update_manifest(c.json, "linux-x64", "1.2.8");
    switch (c.expected) {
      case Case::update:
        ASSERT_OK(result) << c.name;
        EXPECT_TRUE(result->has_value()) << c.name;
        break;
      case Case::none:
        ASSERT_OK(result) << c.name;
        EXPECT_FALSE(result->has_value()) << c.name;
        break;
      // Failure rows check only that the result is not ok, not which text it carries.
      case Case::failure: EXPECT_FALSE(result.ok()) << c.name; break;
    }
  }
}

// The other platform is listed first, so a match shows the lookup goes by key rather than
// position. The version keeps its "v" and the signature comes back exactly as the manifest wrote
// it.
TEST(UpdateManifest, CarriesThisPlatformsEntryAndTheVersionAsWritten) {
  auto result =
      read_update_manifest(manifest("v1.3.0", R"({"darwin-x64": {"url": "https://x/mac", "signature": "mac"},
                            "linux-x64": {"url": "https://x/linux.tar.gz", "signature": "bGludXg="}})"),
                           "linux-x64", "1.2.8");
  ASSERT_OK(result);
  ASSERT_TRUE(result->has_value());
  const Update& update = **result;
  EXPECT_EQ(update.version, "v1.3.0");
  EXPECT_EQ(update.url, "https://x/linux.tar.gz");
  EXPECT_EQ(update.signature, "bGludXg=");
}

}  // namespace
}  // namespace mirtel::update
