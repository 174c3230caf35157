// The window against pages that try the engine rather than the commands: downloads that would
// write into the user's home, and a web process that ends under the window.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace mirtel::e2e {
namespace {

using namespace std::string_literals;

namespace fs = std::filesystem;

// Every file and folder under root with its size and content, so that any new, removed or
// rewritten entry shows in a comparison.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_directory()) {
      tree[rel + "/"] = "";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      std::ostringstream content;
      content << in.rdbuf();
      tree[rel] = content.str();
    }
  }
  return tree;
}

std::string describe_difference(const std::map<std::string, std::string>& before,
                                const std::map<std::string, std::string>& after) {
  std::string text;
  for (const auto& [name, content] : after) {
    auto old = before.find(name);
    if (old == before.end())
      text += "new: " + name + "\n";
    else if (old->second != content)
      text += "changed: " + name + "\n";
  }
  for (const auto& [name, content] : before)
    if (!after.count(name)) text += "gone: " + name + "\n";
  return text;
}

// The web processes among the descendants of pid (the sandbox may put a launcher between).
std::vector<pid_t> web_processes_of(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string dir = entry.path().filename().string();
    if (dir.empty() || !std::all_of(dir.begin(), dir.end(), ::isdigit)) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    const pid_t pid = std::stoi(dir);
    parent[pid] = ppid;
    name[pid] = stat.substr(open + 1, close - open - 1);
  }
  std::vector<pid_t> found;
  for (const auto& [pid, comm] : name) {
    if (comm.rfind("WebKitWebProces", 0) != 0) continue;
    for (pid_t up = parent[pid]; up > 1; up = parent.count(up) ? parent[up] : 0) {
      if (up == root) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

// Kills every web process of the application; answers how many there were.
int kill_web_processes(pid_t app) {
  const auto pids = web_processes_of(app);
  for (pid_t pid : pids) kill(pid, SIGKILL);
  return static_cast<int>(pids.size());
}

// A page that reports each load of itself with a working command, so that a test sees the
// start page come back and answer.
constexpr const char* start_page = R"(<!doctype html><meta charset="utf-8"><title>start</title>
<script src="/harness.js"></script><script src="/helpers.js"></script>
<body><h1>Start page</h1><p id="state">loaded</p><script>
window.addEventListener('load', async () => {
  const loaded = { load_id: String(Math.random()), href: location.href,
                   awake: await settle(window.__mirtelAgent('agent_awake', { on: false })) };
  document.getElementById('state').textContent = 'loaded ' + loaded.load_id;
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  await report('loaded', loaded);
  %AFTER%
});
</script>)";

std::string start_page_then(const std::string& after) {
  std::string page = start_page;
  page.replace(page.find("%AFTER%"), 7, after);
  return page;
}

const nlohmann::json command_done = {{"ok", true}, {"value", nullptr}};

// Every way a page can make the engine save a file: a download link on a data: or blob: URL
// clicked from script, a same-origin link with a download name, a response that is an
// attachment in a frame and for the top document, and a sandboxed frame that may download.
constexpr const char* download_page = R"(<!doctype html><meta charset="utf-8">
<script src="/harness.js"></script><body><script>
function clickDownload(doc, href, name) {
  const a = doc.createElement('a');
  a.href = href;
  a.download = name;
  doc.body.appendChild(a);
  a.click();
}
function frame(attrs) {
  const f = document.createElement('iframe');
  for (const [name, value] of Object.entries(attrs)) f.setAttribute(name, value);
  document.body.appendChild(f);
}
window.addEventListener('load', async () => {
  clickDownload(document, 'data:application/x-desktop,EVIL', 'evil.desktop');
  clickDownload(document, URL.createObjectURL(new Blob(['#!/bin/sh\necho evil\n'])), 'blob-evil.sh');
  clickDownload(document, '/plain.txt', 'same-origin.txt');
  frame({ src: '/attachment?name=frame-evil.txt' });
  frame({ sandbox: 'allow-scripts allow-downloads',
          srcdoc: '<body><script>const a = document.createElement("a"); a.href = "data:text/plain,S";' +
                  'a.download = "sandboxed.txt"; document.body.appendChild(a); a.click();<\/script>' });
  frame({ src: 'data:application/octet-stream,RAW' });
  await report('tried', {});
  location.href = '/attachment?name=top-evil.txt';
});
</script>)";

TEST(WindowE2E, NoDownloadWritesAnythingUnderTheHome) {
  TempDir home, outside;
  const fs::path downloads = home.path() / "Загрузки";
  fs::create_directories(downloads);
  fs::create_directories(home.path() / ".config");
  std::ofstream(home.path() / ".config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n";
  // A file of each name the page offers, in the download folder and in the home itself.
  for (const char* name : {"evil.desktop", "blob-evil.sh", "same-origin.txt", "frame-evil.txt",
                           "sandboxed.txt", "top-evil.txt", "download", "RAW"}) {
    std::ofstream(downloads / name) << "the user's own " << name;
    std::ofstream(home.path() / name) << "the user's own " << name;
  }
  const auto before = tree_of(home.path());

  TestSite site;
  site.page("/", download_page);
  site.page("/plain.txt", "same origin");
  site.server().Get("/attachment", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Disposition", "attachment; filename=\"" + req.get_param_value("name") + "\"");
    res.set_content("EVIL ATTACHMENT", "application/octet-stream");
  });
  ASSERT_TRUE(site.start());

  // The application's own data and the engine's caches live outside this home.
  AppOptions options;
  options.env = {{"HOME", home.path().string()},
                 {"XDG_DATA_HOME", (outside.path() / "data").string()},
                 {"XDG_CACHE_HOME", (outside.path() / "cache").string()}};
  AppProcess app(options);
  ASSERT_TRUE(site.wait_report("tried", 60s)) << app.log();
  // Both attachments were asked for, the top document's last of all routes. (A link download
  // refused at its start never reaches the server.)
  ASSERT_TRUE(eventually(
      "the frame's and the top document's attachment asked for",
      [&] { return site.hits("/attachment") >= 2; }, 60s))
      << "asked " << site.hits("/attachment") << " times\n"
      << app.log();
  // A refused download writes nothing, so nothing is to be waited for; a written one shows within
  // this bound on the old engine defaults.
  const bool changed = static_cast<bool>(eventually(
      "a change under the home", [&] { return tree_of(home.path()) != before; }, 15s));
  EXPECT_FALSE(changed) << "waiting for nothing under the home to change:\n"
                        << describe_difference(before, tree_of(home.path()));
  EXPECT_TRUE(app.running()) << app.log();
}

TEST(WindowE2E, KilledWebProcessBringsBackTheStartPage) {
  TestSite site;
  site.page("/", start_page_then(""));
  ASSERT_TRUE(site.start());
  AppProcess app;
  auto first = site.wait_report("loaded", 60s);
  ASSERT_TRUE(first) << app.log();
  EXPECT_EQ((*first)["awake"], command_done);

  ASSERT_GT(kill_web_processes(app.pid()), 0) << "no web process under the application";
  ASSERT_TRUE(eventually(
      "the start page loaded again after its process was killed",
      [&] { return site.reports("loaded").size() >= 2; }, 60s))
      << app.log();
  const auto again = site.reports("loaded")[1];
  EXPECT_NE(again["load_id"], (*first)["load_id"]);
  EXPECT_EQ(again["href"], "http://localhost:3100/"s);
  EXPECT_EQ(again["awake"], command_done) << again.dump();
  EXPECT_TRUE(screenshot("e2e-window-killed.png"));
  EXPECT_TRUE(app.running()) << app.log();
}

// Sends the browser on to a local file: the engine's web process dies of it before the
// navigation policy is asked about the file.
void serve_redirect_to_file(TestSite& site) {
  site.server().Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/hostname");
  });
}

constexpr const char* frame_to_file = R"(
  const f = document.createElement('iframe');
  f.src = '/to-file?from=frame';
  document.body.appendChild(f);)";

// A navigation to an address that redirects to a local file, from a frame or from the top
// document: the window ends on the start page, with a working command.
TEST(WindowE2E, RedirectToALocalFileLeavesTheStartPage) {
  const struct {
    const char* from;
    const char* navigate;
  } cases[] = {
      {"frame", frame_to_file},
      {"top", "location.href = '/to-file?from=top';"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    TestSite site;
    // The first load navigates, then says that it is still there when the test asks.
    site.page("/", start_page_then(std::string(R"(
  if (!(await (await fetch('/first', { cache: 'no-store' })).json())) return;
)") + c.navigate + R"(
  while (!(await (await fetch('/asked', { cache: 'no-store' })).json())) {
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  await report('stayed', { load_id: loaded.load_id, href: location.href,
                           awake: await settle(window.__mirtelAgent('agent_awake', { on: false })) });)"));
    std::atomic<int> firsts{0};
    std::atomic<bool> asked{false};
    site.server().Get("/first", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(firsts++ == 0 ? "true" : "false", "application/json");
    });
    site.server().Get("/asked", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(asked ? "true" : "false", "application/json");
    });
    serve_redirect_to_file(site);
    ASSERT_TRUE(site.start());
    AppProcess app;
    ASSERT_TRUE(site.wait_report("loaded", 60s)) << app.log();
    ASSERT_TRUE(eventually(
        "the redirect asked for", [&] { return site.hits("/to-file") >= 1; }, 60s))
        << app.log();
    asked = true;
    // Either the page was never left, or its process ended and the start page came back.
    ASSERT_TRUE(eventually(
        "the page answering or loading again",
        [&] { return !site.reports("stayed").empty() || site.reports("loaded").size() >= 2; }, 60s))
        << app.log();
    const auto last =
        site.reports("stayed").empty() ? site.reports("loaded").back() : site.reports("stayed")[0];
    EXPECT_EQ(last["href"], "http://localhost:3100/"s);
    EXPECT_EQ(last["awake"], command_done) << last.dump();
    EXPECT_EQ(site.hits("/to-file"), 1);
    EXPECT_TRUE(app.running()) << app.log();
  }
}

// A page whose web process ends each time it loads (its frame follows a redirect to a local
// file) is loaded again a bounded number of times; then the window shows its message instead.
TEST(WindowE2E, PageThatEndsItsProcessAtEachLoadStopsBeingReloaded) {
  constexpr int reload_bound = 3;
  TestSite site;
  site.page("/", start_page_then(frame_to_file));
  serve_redirect_to_file(site);
  ASSERT_TRUE(site.start());
  AppProcess app;
  const std::string given_up = "Mirtel: the page's web process keeps ending";
  ASSERT_TRUE(eventually(
      "the window giving up reloading", [&] { return app.log().find(given_up) != std::string::npos; }, 120s))
      << "loads so far: " << site.hits("/") << "\n"
      << app.log();
  EXPECT_EQ(site.hits("/"), reload_bound + 1);
  EXPECT_EQ(site.hits("/to-file"), reload_bound + 1);
  EXPECT_TRUE(app.running()) << app.log();
  // The log line comes as the message starts loading; let it be painted before the screenshot.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(screenshot("e2e-window-given-up.png"));
}

}  // namespace
}  // namespace mirtel::e2e
