// The shell as the user's page sees it: the injected globals, the command channel's refusals,
// dialogs that never block, and links and navigations that leave the window.
#include <algorithm>
#include <atomic>

#include <gtest/gtest.h>

#include "harness.h"

namespace mirtel::e2e {
namespace {

using namespace std::string_literals;

// What the test pages fetch besides themselves and the shared scripts: the URLs that the
// application has handed to the opener so far (none before it runs).
void serve_opened_urls(TestSite& site, const std::atomic<AppProcess*>& app) {
  site.server().Get("/opened", [&app](const httplib::Request&, httplib::Response& res) {
    AppProcess* running = app.load();
    res.set_header("Cache-Control", "no-store");
    res.set_content(nlohmann::json(running ? running->opened_urls() : std::vector<std::string>{}).dump(),
                    "application/json");
  });
}

TEST(ShellE2E, PageSeesTheShellAsSpecifiedAndLinksLeaveTheWindow) {
  TestSite site;
  site.page("/", page_file("shell.html"));
  site.page("/frame.html", page_file("frame.html"));
  std::atomic<AppProcess*> running_app{nullptr};
  serve_opened_urls(site, running_app);
  ASSERT_TRUE(site.start());

  AppProcess app;
  running_app = &app;
  auto report = site.wait_report("shell", report_wait);
  ASSERT_TRUE(report) << "the page never reported \"shell\"\n" << app.log();
  const auto& r = *report;

  EXPECT_EQ(r["top"], (nlohmann::json{{"app", true},
                                      {"version", "1.2.8"},
                                      {"folders", true},
                                      {"folder_fn", "function"},
                                      {"agent_fn", "function"}}));
  EXPECT_EQ(r["frame"], (nlohmann::json{{"app", "undefined"},
                                        {"folders", "undefined"},
                                        {"folder_fn", "undefined"},
                                        {"agent_fn", "undefined"}}));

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
  auto window = find_window("^Mirtel$", window_wait);
  ASSERT_TRUE(window) << "no window titled Mirtel";
  std::string geometry;
  ASSERT_EQ(run_program({"xdotool", "getwindowgeometry", *window}, &geometry), 0);
  EXPECT_NE(geometry.find("Position: 160,70"), std::string::npos) << geometry;
  EXPECT_NE(geometry.find("Geometry: 1280x860"), std::string::npos) << geometry;
  // The desktop tells the window by the package's name.
  std::string wm_class;
  ASSERT_EQ(run_program({"xprop", "-id", *window, "WM_CLASS"}, &wm_class), 0);
  EXPECT_NE(wm_class.find("\"mirtel\", \"Mirtel\""), std::string::npos) << wm_class;

  auto done = site.wait_report("done", report_wait);
  ASSERT_TRUE(done) << "the page never reported \"done\"\n" << app.log();
  EXPECT_TRUE(screenshot("e2e-shell.png"));

  // The page never left: same document, same address, loaded once.
  EXPECT_EQ((*done)["load_id"], r["load_id"]);
  EXPECT_EQ((*done)["href"], "http://localhost:3100/"s);
  EXPECT_EQ(site.hits("/"), 1);

  auto opened = app.opened_urls();
  for (const char* url : {"https://example.com/window-open", "https://example.com/blank-link",
                          "https://example.com/frame-navigation", "https://example.com/navigation"}) {
    EXPECT_EQ(std::count(opened.begin(), opened.end(), url), 1) << url;
  }
  for (const auto& url : opened) EXPECT_EQ(url.rfind("file:", 0), std::string::npos) << url;
  EXPECT_TRUE(app.running()) << app.log();
}

// A page that tries the shell as a hostile one would: a caller's own "X-Key", a replaced
// Object.assign, and a sandboxed frame that sends the top to a loopback server under the local
// host name, which must never load in the window.
TEST(ShellE2E, HostilePageKeepsItsKeyAndTheWindow) {
  constexpr int foreign_port = 3187;
  const std::string foreign_url = "http://mirtel.localhost:" + std::to_string(foreign_port) + "/";
  TestSite foreign(foreign_port);
  foreign.page("/", R"(<!doctype html><script src="/harness.js"></script><script>
    report('foreign', { folders: window.__mirtelFolders === true, folder_fn: typeof window.__mirtelFolder });
  </script>)");
  ASSERT_TRUE(foreign.start());

  std::string page = page_file("hostile.html");
  page.replace(page.find("%FOREIGN%"), 9, foreign_url);
  TestSite site;
  site.page("/", page);
  std::atomic<AppProcess*> running_app{nullptr};
  serve_opened_urls(site, running_app);
  ASSERT_TRUE(site.start());

  AppProcess app;
  running_app = &app;
  auto calls = site.wait_report("calls", report_wait);
  ASSERT_TRUE(calls) << "the page never reported \"calls\"\n" << app.log();
  EXPECT_EQ((*calls)["workdir"], true);
  const nlohmann::json done = {{"ok", true}, {"value", nullptr}};
  EXPECT_EQ((*calls)["write"], done) << (*calls)["write"].dump();
  EXPECT_EQ((*calls)["read"], true) << (*calls)["read"].dump();
  EXPECT_EQ((*calls)["key_holders"], 0) << "the replaced Object.assign was handed the key";
  // Page code run inside the page functions' calls found no key, and nothing it found worked
  // as one; every call still reached the shell and was answered.
  const auto& hooks = (*calls)["hooks"];
  EXPECT_EQ(hooks["ran"], (nlohmann::json{"Array toJSON", "BigInt toJSON", "Object toJSON",
                                          "command toString", "getter", "header toString", "header valueOf",
                                          "own toJSON", "proxy", "raw header toString"}))
      << "the page's hooks did not all run";
  EXPECT_EQ(hooks["places"], nlohmann::json::array()) << hooks.dump();
  EXPECT_EQ(hooks["stolen_top"], 0) << hooks.dump();
  EXPECT_EQ(hooks["stolen_frame"], 0);
  EXPECT_EQ(hooks["calls_answered"], 5) << hooks.dump();

  auto stayed = site.wait_report("stayed", report_wait);
  EXPECT_TRUE(screenshot("e2e-shell-hostile.png"));
  EXPECT_EQ(foreign.reports("foreign"), std::vector<nlohmann::json>{}) << "a loopback page got the window";
  EXPECT_EQ(foreign.hits("/"), 0);
  ASSERT_TRUE(stayed) << "the page never reported \"stayed\"\n" << app.log();
  EXPECT_EQ((*stayed)["load_id"], (*calls)["load_id"]);
  EXPECT_EQ((*stayed)["href"], "http://localhost:3100/"s);
  EXPECT_EQ((*stayed)["folders"], true);
  EXPECT_EQ((*stayed)["awake"], done);
  EXPECT_EQ(site.hits("/"), 1);
  const auto opened = app.opened_urls();
  EXPECT_EQ(std::count(opened.begin(), opened.end(), foreign_url), 1);
  EXPECT_TRUE(app.running()) << app.log();
}

}  // namespace
}  // namespace mirtel::e2e
