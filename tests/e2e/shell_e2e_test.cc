// The shell as the user's page sees it: the injected globals, the command channel's refusals,
// dialogs that never block, and links and navigations that leave the window.
#include <atomic>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "harness.h"

namespace mirtel::e2e {
namespace {

std::string page_file(const char* name) {
  std::ifstream in(source_dir() / "tests/e2e/pages" / name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ShellE2E, PageSeesTheShellAsSpecifiedAndLinksLeaveTheWindow) {
  TestSite site;
  site.page("/", page_file("shell.html"));
  site.page("/frame.html", page_file("frame.html"));
  std::atomic<AppProcess*> running_app{nullptr};
  site.server().Get("/opened", [&](const httplib::Request&, httplib::Response& res) {
    AppProcess* app = running_app.load();
    res.set_header("Cache-Control", "no-store");
    res.set_content(nlohmann::json(app ? app->opened_urls() : std::vector<std::string>{}).dump(),
                    "application/json");
  });
  ASSERT_TRUE(site.start());

  AppProcess app;
  running_app = &app;
  auto report = site.wait_report("shell", 60s);
  ASSERT_TRUE(report) << app.log();
  const auto& r = *report;

  EXPECT_EQ(r["top"], (nlohmann::json{{"app", true}, {"version", "1.2.8"}, {"folders", true},
                                     {"folder_fn", "function"}, {"agent_fn", "function"}}));
  EXPECT_EQ(r["frame"], (nlohmann::json{{"app", "undefined"}, {"folders", "undefined"},
                                       {"folder_fn", "undefined"}, {"agent_fn", "undefined"}}));

  auto rejected = [](const char* text) { return nlohmann::json{{"ok", false}, {"error", text}}; };
  const nlohmann::json frame_refused{{"bridge", "rejected command agent_awake not allowed"},
                                     {"fetch", "rejected TypeError"}};
  struct Case {
    const char* key;
    nlohmann::json expected;
  } cases[] = {
      {"prefix_folder", rejected("Error:unavailable")},
      {"prefix_agent", rejected("Error:unavailable")},
      {"awake", {{"ok", true}, {"value", nullptr}}},
      {"wrong_key", rejected("forbidden")},
      // Frames of another origin never reach the dispatcher: not even "forbidden" comes back. Their
      // bridge hears the shell's refusal; a request without the bridge's marker hears nothing.
      {"data_frame", frame_refused},
      {"sandboxed_frame", frame_refused},
      {"alert_returned", true},
      {"confirm_is_promise", true},
      {"confirm", rejected("command plugin:dialog|confirm not allowed")},
      {"window_open", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(r[c.key], c.expected) << c.key << ": " << r[c.key].dump();

  // The window: its title, its size and its place in the middle of the 1600x1000 screen.
  auto window = find_window("^Mirtel$", 20s);
  ASSERT_TRUE(window);
  std::string geometry;
  ASSERT_EQ(run_program({"xdotool", "getwindowgeometry", *window}, &geometry), 0);
  EXPECT_NE(geometry.find("Position: 160,70"), std::string::npos) << geometry;
  EXPECT_NE(geometry.find("Geometry: 1280x860"), std::string::npos) << geometry;

  auto done = site.wait_report("done", 60s);
  ASSERT_TRUE(done) << app.log();
  EXPECT_TRUE(screenshot("e2e-shell.png"));

  // The page never left: same document, same address, loaded once.
  EXPECT_EQ((*done)["load_id"], r["load_id"]);
  EXPECT_EQ((*done)["href"], "http://localhost:3100/");
  EXPECT_EQ(site.hits("/"), 1);

  auto opened = app.opened_urls();
  for (const char* url : {"https://example.com/window-open", "https://example.com/blank-link",
                          "https://example.com/frame-navigation", "https://example.com/navigation"}) {
    EXPECT_EQ(std::count(opened.begin(), opened.end(), url), 1) << url;
  }
  for (const auto& url : opened) EXPECT_EQ(url.rfind("file:", 0), std::string::npos) << url;
  EXPECT_TRUE(app.running()) << app.log();
}

}  // namespace
}  // namespace mirtel::e2e
