/*
 * Tests the start-URL rules case by case, and tests setup_app against a fake application in a
 * temporary home. The fixture sets or clears MIRTEL_DEV and MIRTEL_DEV_URL through scoped holders
 * and stops the runtime on teardown. The setup tests check several things: the three states, a
 * 32-character lowercase hex folder key, the main window's fields and init script, values taken
 * from the configuration, the key kept across repeated setups, the development URL, and a damaged
 * registry together with a window failure.
 */
#include "lib/setup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "agent/agent.h"
#include "awake/awake.h"
#include "expect_ok.h"
#include "fake_app.h"
#include "folder/registry.h"
#include "scoped_env.h"

namespace mirtel {
namespace {

TEST(StartUrl, Rules) {
  const std::string site = "example.org";
  struct Case {
    bool dev;
    std::optional<std::string> dev_url;
    std::string expected;
  } cases[] = {
      {false, std::nullopt, "https://example.org/"},
      {false, "http://localhost:3100/x", "https://example.org/"},
      {true, std::nullopt, "http://localhost:3100/"},
      {true, "http://localhost:3100/app/page?tab=2#top", "http://localhost:3100/app/page?tab=2#top"},
      {true, "http://localhost:3100/", "http://localhost:3100/"},
      {true, "http://localhost:3100", "http://localhost:3100/"},
      {true, "http://127.0.0.1:3100/", "http://localhost:3100/"},
      {true, "HTTP://LOCALHOST:3100/", "http://localhost:3100/"},
      {true, "https://localhost:3100/", "http://localhost:3100/"},
      {true, std::string("http://localhost:3100/\xff"), "http://localhost:3100/"},
      {true, "", "http://localhost:3100/"},
  };
  // The streamed dev_url names the failing case, since several cases share the same expected
  // value.
  for (const auto& c : cases) {
    EXPECT_EQ(choose_start_url(c.dev, c.dev_url, site), c.expected) << (c.dev_url ? *c.dev_url : "(unset)");
  }
}

class SetupTest : public ::testing::Test {
 protected:
  // dev, dev_url: MIRTEL_DEV and MIRTEL_DEV_URL, nullptr to leave them unset.
  explicit SetupTest(const char* dev = nullptr, const char* dev_url = nullptr)
      : dev_("MIRTEL_DEV", dev), dev_url_("MIRTEL_DEV_URL", dev_url) {}
  // The update task waits 8 seconds before it asks the service; it is not what these tests are about.
  void TearDown() override { app.runtime().stop(); }
  // Set before the application's threads start: they read the environment.
  testing::ScopedEnv dev_;
  testing::ScopedEnv dev_url_;
  // Declared before app, which is constructed from its path; members are built in declaration
  // order.
  testing::TempDir home;
  testing::FakeApp app{home.path()};
};

class SetupInDevelopmentTest : public SetupTest {
 protected:
  SetupInDevelopmentTest() : SetupTest("1", "http://localhost:3100/start?x=1") {}
};

TEST_F(SetupTest, MakesTheStatesAndTheMainWindow) {
  ASSERT_OK(setup_app(app));
  Folders* folders = app.states().get<Folders>();
  ASSERT_NE(folders, nullptr);
  ASSERT_NE(app.states().get<Agent>(), nullptr);
  ASSERT_NE(app.states().get<Awake>(), nullptr);
  EXPECT_EQ(app.states().get<Awake>()->program, app.context().keep_awake_program);
  EXPECT_EQ(folders->key.size(), 32u);
  // The key must be 32 lowercase hex characters; an uppercase letter or any other character would
  // be found here.
  EXPECT_EQ(folders->key.find_first_not_of("0123456789abcdef"), std::string::npos);

  ASSERT_EQ(app.windows.size(), 1u);
  const WindowSettings& w = app.windows[0];
  EXPECT_EQ(w.label, "main");
  // "Mirtel" here and "1.2.8" below are the values the fake application's configuration supplies;
  // no "__KEY__" text may remain in the script.
  EXPECT_EQ(w.title, "Mirtel");
  EXPECT_EQ(w.url, "https://" + app.context().site_host + "/");
  EXPECT_EQ(std::tie(w.width, w.height, w.min_width, w.min_height), std::make_tuple(1280, 860, 380, 560));
  EXPECT_TRUE(w.centered);
  EXPECT_NE(w.init_script.find(folders->key), std::string::npos);
  EXPECT_NE(w.init_script.find("1.2.8"), std::string::npos);
  EXPECT_EQ(w.init_script.find("__KEY__"), std::string::npos);
  ASSERT_TRUE(w.on_navigation);
}

TEST_F(SetupTest, TakesItsValuesFromTheConfigurationBuiltAtStart) {
  app.configuration.config.version = "7.0.1";
  app.configuration.site_host = "other.example";
  app.configuration.keep_awake_program = "/opt/inhibit";
  ASSERT_OK(setup_app(app));
  EXPECT_EQ(app.states().get<Awake>()->program, "/opt/inhibit");
  ASSERT_EQ(app.windows.size(), 1u);
  const WindowSettings& w = app.windows[0];
  EXPECT_EQ(w.url, "https://other.example/");
  EXPECT_NE(w.init_script.find("\"7.0.1\""), std::string::npos);
  // The site host also appears inside the script as the prefix of an opening link, so a changed
  // host must reach both the URL and the script.
  EXPECT_NE(w.init_script.find("\"https://other.example/__open?u=\""), std::string::npos);
}

TEST_F(SetupTest, TheKeyInThePageIsTheKeptOne) {
  ASSERT_OK(setup_app(app));
  const std::string first = app.states().get<Folders>()->key;
  ASSERT_OK(setup_app(app));
  // A second setup must leave the first key in place, and the newest window's script must carry
  // that key.
  EXPECT_EQ(app.states().get<Folders>()->key, first);
  EXPECT_NE(app.windows.back().init_script.find(first), std::string::npos);
}

TEST_F(SetupInDevelopmentTest, DevelopmentModeOpensTheDevelopmentServer) {
  ASSERT_OK(setup_app(app));
  EXPECT_EQ(app.windows.at(0).url, "http://localhost:3100/start?x=1");
}

TEST_F(SetupTest, DamagedRegistryStartsEmptyAndAWindowFailureIsReturned) {
  const auto dir = *app.app_data_dir();
  std::filesystem::create_directories(dir);
  // The 01 has a leading zero, which JSON rejects, so the registry cannot be parsed; setup still
  // builds its states with an empty registry and then returns the window failure.
  std::ofstream(dir / "folders.json") << "{\"a\":[\"/x\",01]}";
  app.window_failure = "no display";
  auto result = setup_app(app);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "no display");
  EXPECT_TRUE(app.states().get<Folders>()->registry.empty());
}

}  // namespace
}  // namespace mirtel
