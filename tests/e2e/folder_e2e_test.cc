// Project folders as the site uses them: a folder picked through the real folder dialog, then
// listed, read, written with a raw body, removed from and forgotten.
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "harness.h"
#include "read_file.h"

namespace mirtel::e2e {
namespace {

using namespace std::string_literals;

// Must match the chooser's window title exactly, since find_window searches by name.
constexpr const char* dialog_title = "Папка проекта для агента Mirtel";

// The page starts one pick and polls /state until the test says the dialog is open, then asks for
// a second pick while the first is pending. The rest of the steps run only if the first pick
// resolved with a folder; otherwise the page stops without "done".
constexpr const char* page = R"html(<!doctype html>
<script src="/harness.js"></script>
<script>
const call = async (cmd, args, opts) => {
  try {
    return { ok: true, value: await window.__mirtelFolder(cmd, args, opts) };
  } catch (e) {
    return { ok: false, error: String(e) };
  }
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
(async () => {
  const first = call("folder_pick", {});
  while ((await (await fetch("/state", { cache: "no-store" })).text()) !== "dialog-open") {
    await sleep(50);
  }
  report("second_pick", await call("folder_pick", {}));
  const picked = await first;
  report("picked", picked);
  if (!picked.ok || !picked.value) return;
  const id = picked.value.id;
  const r = {};
  r.check = await call("folder_check", { id });
  r.walk = await call("folder_walk", { id, ignore: ["node_modules"], secretDirs: [".ssh"] });
  const read = await call("folder_read", { id, paths: ["hello.txt", ".ssh/id_rsa", "missing"] });
  r.read = read.ok ? Array.from(new Uint8Array(read.value)) : read;
  r.write = await call("folder_write", new TextEncoder().encode("привет"),
      { headers: { "x-id": id, "x-path": encodeURIComponent("new dir/файл.txt") } });
  r.write_blocked = await call("folder_write", new Uint8Array([1]),
      { headers: { "x-id": id, "x-path": ".env" } });
  r.remove = await call("folder_remove", { id, path: "sub/a.txt" });
  r.forget = await call("folder_forget", { id });
  r.check_after_forget = await call("folder_check", { id });
  r.walk_after_forget = await call("folder_walk", { id, ignore: [], secretDirs: [] });
  report("done", r);
})();
</script>
)html";

using testing::read_file;

// Makes the parent folders first; write errors are not checked.
void put(const std::filesystem::path& path, const std::string& data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

TEST(FolderE2E, PickListReadWriteRemoveForget) {
  TempDir scratch;
  // Canonical on the temporary folder so later comparisons match resolved paths; the project name
  // has a space and non-ASCII letters.
  const auto project = std::filesystem::canonical(scratch.path()) / "мой проект";
  put(project / "hello.txt", "hi");
  put(project / "sub/a.txt", "a");
  // The walk is told to treat .ssh as secret and to ignore node_modules, so these two files test
  // both rules.
  put(project / ".ssh/id_rsa", "secret");
  put(project / "node_modules/x.js", "x");
  // Typed into the dialog: xdotool types ASCII reliably, and the pick resolves the link.
  const auto link = project.parent_path() / "project-link";
  std::filesystem::create_directory_symlink(project, link);

  TestSite site;
  site.page("/", page);
  // The handler runs on the server's thread while the test thread changes state, hence the mutex.
  std::mutex state_mutex;
  std::string state = "waiting";
  site.server().Get("/state", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(state_mutex);
    // The page polls this URL, so no-store keeps each poll from seeing a stale answer.
    res.set_header("Cache-Control", "no-store");
    res.set_content(state, "text/plain");
  });
  site.start();
  AppProcess app;

  auto dialog = find_window(dialog_title, window_wait);
  ASSERT_TRUE(dialog) << "the folder chooser never showed\n" << app.log();
  {
    std::lock_guard lock(state_mutex);
    // Switched only after the chooser is visible, so the page's second pick overlaps the first
    // one's open dialog.
    state = "dialog-open";
  }
  auto second = site.wait_report("second_pick", report_wait);
  ASSERT_TRUE(second) << "the page never reported \"second_pick\"\n" << app.log();
  // The overlapping pick resolves with a null value, not an error.
  EXPECT_EQ(*second, (nlohmann::json{{"ok", true}, {"value", nullptr}}));

  ASSERT_TRUE(focus_window(*dialog));
  ASSERT_TRUE(press_keys("ctrl+l"));
  ASSERT_TRUE(type_text(link.string()));
  // The first Return may only close the completion list or enter the folder; the chooser
  // then accepts its current folder on a later one.
  std::optional<nlohmann::json> picked;
  // Up to three Returns: the first two wait 3 s for the report, and the last waits the full
  // report_wait.
  for (int attempt = 0; attempt < 3 && !picked; ++attempt) {
    ASSERT_TRUE(press_keys("Return"));
    picked = site.wait_report("picked", attempt == 2 ? report_wait : 3s);
  }
  if (!picked) screenshot("e2e-folder-pick.png");
  ASSERT_TRUE(picked) << "the page never reported \"picked\"\n" << app.log();
  ASSERT_EQ((*picked)["ok"], true) << picked->dump();
  // The reported name is the link target's, showing the pick resolved the link.
  EXPECT_EQ((*picked)["value"]["name"], "мой проект"s);
  // The folder id is 32 characters long.
  EXPECT_EQ((*picked)["value"]["id"].get<std::string>().size(), 32u);

  auto done = site.wait_report("done", report_wait);
  ASSERT_TRUE(done) << "the page never reported \"done\"\n" << app.log();
  const auto& r = *done;
  EXPECT_EQ(r["check"], (nlohmann::json{{"ok", true}, {"value", "granted"}}));

  std::set<std::string> listed;
  // Only the paths are compared; the secret and ignored files must be absent.
  for (const auto& file : r["walk"]["value"]["files"]) listed.insert(file["path"]);
  EXPECT_EQ(listed, (std::set<std::string>{"hello.txt", "sub/a.txt"})) << r["walk"].dump();
  EXPECT_EQ(r["walk"]["value"]["secrets"], 1);
  EXPECT_EQ(r["walk"]["value"]["more"], false);

  // Three paths: "hi", withheld, missing.
  const nlohmann::json read = {3,   0,   0,   0,   2,   0,   0,   0,   0,   0,   0,   0,   255, 255, 255,
                               255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 104, 105};
  // The read reply is compared byte for byte as one array.
  EXPECT_EQ(r["read"], read);

  EXPECT_EQ(r["write"], (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  // The page percent-encoded the x-path header, and the file appears at the decoded path with its
  // new folder created.
  EXPECT_EQ(read_file(project / "new dir/файл.txt"), "привет");
  EXPECT_EQ(r["write_blocked"], (nlohmann::json{{"ok", false}, {"error", "blocked"}}));
  // The .env write is refused with "blocked", and no file is left behind.
  EXPECT_FALSE(std::filesystem::exists(project / ".env"));

  EXPECT_EQ(r["remove"], (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  // The sub folder held only a.txt, and the test expects the folder itself gone after the removal.
  EXPECT_FALSE(std::filesystem::exists(project / "sub"));

  EXPECT_EQ(r["forget"], (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  // After forget the id is no longer granted, and walking with it fails.
  EXPECT_EQ(r["check_after_forget"], (nlohmann::json{{"ok", true}, {"value", "denied"}}));
  EXPECT_EQ(r["walk_after_forget"], (nlohmann::json{{"ok", false}, {"error", "unknown folder"}}));
  // The forgotten folder is also gone from the stored list, which is left as an empty JSON object.
  EXPECT_EQ(read_file(app.data_dir() / "folders.json"), "{}");
  EXPECT_TRUE(app.running()) << app.log();
}

}  // namespace
}  // namespace mirtel::e2e
