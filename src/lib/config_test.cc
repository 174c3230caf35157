/*
 * Checks the Context and the assets built from the generated constants. It covers identity fields,
 * updater settings, the keep-awake program path, the window icon's PNG header and the layout of
 * the built-in page. Some checks compare against the generated values themselves and others
 * against fixed expectations.
 */
#include "lib/config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "mirtel/config_values.h"

namespace mirtel {
namespace {

TEST(Config, Identity) {
  const Context c = build_context(embedded_assets());
  EXPECT_EQ(c.config.product_name, "Mirtel");
  EXPECT_EQ(c.config.version, "1.2.8");
  EXPECT_EQ(c.config.identifier, "ru.mirtel.app");
  EXPECT_EQ(c.package.name, "mirtel");
  ASSERT_EQ(c.config.updater.endpoints.size(), 1u);
  EXPECT_EQ(c.config.updater.endpoints[0], generated::update_endpoint);
  EXPECT_EQ(c.config.updater.pubkey, generated::update_pubkey);
  EXPECT_EQ(c.site_host, generated::site_host);
}

TEST(Config, KeepAwakeProgramIsAnAbsolutePath) {
  // The context is built with no assets here, since only the program path is checked.
  const std::string program = build_context({}).keep_awake_program;
  EXPECT_TRUE(std::filesystem::path(program).is_absolute()) << program;
}

TEST(Config, DefaultUpdaterSettingsNameTheSiteAndAMinisignKey) {
  // A test build may point the endpoint elsewhere; the default must be the site's manifest.
  const std::string endpoint = generated::update_endpoint;
  // rfind at position 0 is a prefix test, so only an https endpoint is held to the site's manifest
  // path.
  if (endpoint.rfind("https://", 0) == 0) {
    EXPECT_EQ(endpoint, "https://" + std::string(generated::site_host) + "/dl/latest.json");
  }
  // The key text is checked only for its length of 152 characters.
  EXPECT_EQ(std::string(generated::update_pubkey).size(), 152u);
}

// The signature fills bytes 0 to 7 and the chunk type bytes 12 to 15. Width and height follow as
// big-endian values at 16 and 20, with bit depth at 24 and colour type at 25, so at least 26 bytes
// must exist before these reads.
TEST(Config, DefaultWindowIconIs32By32Rgba) {
  const std::string_view png = build_context({}).window_icon_png;
  ASSERT_GT(png.size(), 26u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // Each char passes through uint8_t before widening, so bytes above 127 do not sign-extend into
  // the result.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  EXPECT_EQ(be32(16), 32u);
  EXPECT_EQ(be32(20), 32u);
  EXPECT_EQ(png[24], 8);  // bits per channel
  EXPECT_EQ(png[25], 6);  // RGBA
}

TEST(Config, BuiltInPage) {
  const auto assets = embedded_assets();
  ASSERT_EQ(assets.size(), 1u);
  EXPECT_EQ(assets[0].key, "/index.html");
  const std::string page(assets[0].content);
  const std::string host = generated::site_host;
  EXPECT_NE(page.find("<p>Нет связи с " + host + "</p>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"https://" + host + "/\">Повторить</a>"), std::string::npos);
  // The page must hold no script and no target attribute.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("target="), std::string::npos);
  // The page has exactly three newline characters, the last of them ending the page.
  int lines = 0;
  for (char ch : page) lines += ch == '\n';
  EXPECT_EQ(lines, 3);
  EXPECT_EQ(page.back(), '\n');
}

}  // namespace
}  // namespace mirtel
