/*
 * Checks the start script three ways: the template holds each placeholder exactly once with the
 * host already filled in, filling removes every placeholder, and node runs three filled variants
 * in a harness with a fake window, document and bridge.
 */
#include "lib/page_script.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fake_app.h"
#include "node_harness.h"

namespace mirtel {
namespace {

constexpr std::string_view placeholders[] = {"__VER__", "__KEY__", "__AGENT__"};
constexpr std::string_view test_key = "0123456789abcdef0123456789abcdef";
const std::string site = testing::fake_context().site_host;

using testing::count;

TEST(PageScript, TemplateHoldsEachPlaceholderOnce) {
  for (std::string_view p : placeholders) {
    SCOPED_TRACE(p);
    // One occurrence each means every fill_init_script replacement lands in exactly one place of
    // the script.
    EXPECT_EQ(count(init_script(site), p), 1u);
  }
  EXPECT_EQ(count(init_script(site), "@SITE_HOST@"), 0u);
  EXPECT_EQ(count(init_script(site), "\"https://" + site + "/__open?u=\""), 1u);
}

TEST(PageScript, FillingLeavesNoPlaceholder) {
  for (bool agent : {true, false}) {
    SCOPED_TRACE(agent);
    const std::string script = fill_init_script(site, "1.2.8", test_key, agent);
    for (std::string_view p : placeholders) EXPECT_EQ(count(script, p), 0u) << p;
    EXPECT_EQ(count(script, "\"1.2.8\""), 1u);
    EXPECT_EQ(count(script, std::string("\"") + std::string(test_key) + "\""), 1u);
    // The bare __AGENT__ sits in an if condition, so filling leaves a literal if (true) or if
    // (false) there.
    EXPECT_EQ(count(script, agent ? "if (true)" : "if (false)"), 1u);
  }
}

// The script's behaviour, run by node in a harness with a fake window, document and bridge.
TEST(PageScript, BehavesInAJavaScriptEngine) {
  const nlohmann::json input = {
      {"site", site},
      {"key", test_key},
      {"version", "1.2.8"},
      {"scripts",
       {{"main", fill_init_script(site, "1.2.8", test_key, true)},
        {"again", fill_init_script(site, "9.9.9", "ffffffffffffffffffffffffffffffff", true)},
        {"noAgent", fill_init_script(site, "1.2.8", test_key, false)}}}};
  std::string out;
  // The harness is given the filled scripts and the expected site, key and version as JSON; a
  // fatal failure inside it fails this test.
  ASSERT_NO_FATAL_FAILURE(testing::run_node_harness(MIRTEL_NODE, MIRTEL_NODE_HARNESS, input, out));
}

}  // namespace
}  // namespace mirtel
