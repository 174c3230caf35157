#include "lib/page_script.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fake_app.h"

namespace mirtel {
namespace {

constexpr std::string_view placeholders[] = {"__VER__", "__KEY__", "__AGENT__"};
constexpr std::string_view test_key = "0123456789abcdef0123456789abcdef";
const std::string site = testing::fake_context().site_host;

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(PageScript, TemplateHoldsEachPlaceholderOnce) {
  for (std::string_view p : placeholders) {
    SCOPED_TRACE(p);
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
    EXPECT_EQ(count(script, agent ? "if (true)" : "if (false)"), 1u);
  }
}

struct GFreeDeleter {
  void operator()(gchar* p) const { g_free(p); }
};
using GText = std::unique_ptr<gchar, GFreeDeleter>;

// The script's behaviour, run by node in a harness with a fake window, document and bridge.
TEST(PageScript, BehavesInAJavaScriptEngine) {
  const std::string node = MIRTEL_NODE;
  ASSERT_FALSE(node.ends_with("-NOTFOUND"))
      << "node is needed for this test: install Debian's nodejs (scripts/install-deps.sh)";

  testing::TempDir dir;
  const auto input_path = dir.path() / "input.json";
  const nlohmann::json input = {
      {"site", site},
      {"key", test_key},
      {"version", "1.2.8"},
      {"scripts",
       {{"main", fill_init_script(site, "1.2.8", test_key, true)},
        {"again", fill_init_script(site, "9.9.9", "ffffffffffffffffffffffffffffffff", true)},
        {"noAgent", fill_init_script(site, "1.2.8", test_key, false)}}}};
  std::ofstream(input_path) << input.dump();

  const std::string harness = MIRTEL_PAGE_SCRIPT_HARNESS;
  const std::string input_arg = input_path.string();
  const gchar* argv[] = {node.c_str(), harness.c_str(), input_arg.c_str(), nullptr};
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr,
                                nullptr, &out, &err, &status, &error);
  GText out_text(out), err_text(err);
  ASSERT_TRUE(ran) << error->message;
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << out_text.get() << err_text.get();
  EXPECT_EQ(count(out_text.get(), "not ok"), 0u) << out_text.get();
}

}  // namespace
}  // namespace mirtel
