/*
 * Tests the project-folder commands against a fake app. Each test gets a fresh project directory
 * with a Cyrillic name, registered in SetUp, and drives the coroutine commands on the app's
 * runtime while this thread plays the main thread. Every result is flattened to one string by
 * describe, so expectations are plain string comparisons. The cases cover the key check, dialog
 * outcomes and overlapping picks, check and forget, and the order in which write and remove reject
 * a request.
 */
#include "folder/folder_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "eventually.h"
#include "fake_app.h"

namespace mirtel {
namespace {

using namespace std::string_literals;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeApp;
using testing::TempDir;

// wrong_key differs from key only in the case of its last character, so the refusals below show
// that the key comparison does not fold case.
constexpr const char* key = "0123456789abcdef0123456789abcdef";
constexpr const char* wrong_key = "0123456789abcdef0123456789abcdeF";

// JSON replies come back as their text, failures as "failure: " plus their message, and byte
// replies only as their length, so any result can be compared with EXPECT_EQ.
std::string describe(const CommandResult& r) {
  switch (r.kind()) {
    case CommandResult::Kind::json: return r.text();
    case CommandResult::Kind::failure: return "failure: " + r.text();
    case CommandResult::Kind::bytes: return "bytes: " + std::to_string(r.data().size());
  }
  return {};
}

// Members initialise in declaration order: project_ needs work_, and app_ needs home_. project_ is
// canonical, so it equals what a pick of a link to it resolves to.
class FolderCommandsTest : public ::testing::Test {
 protected:
  TempDir home_;
  TempDir work_;
  fs::path project_ = fs::canonical(work_.path()) / "проект";
  FakeApp app_{home_.path()};
  Folders folders_{key, {}};
  std::string id_;

  // Registering here gives every test a known id_. A later pick of the same canonical path gets
  // this id back rather than a new one.
  void SetUp() override {
    fs::create_directory(project_);
    id_ = register_folder(folders_, app_, project_.string());
  }

  // The promise is shared because the detached coroutine outlives this call. Exceptions travel
  // through it too, so get() rethrows them in the test thread. Nothing here waits; a command that
  // needs the main queue only finishes if the caller pumps it.
  std::future<CommandResult> start(asio::awaitable<CommandResult> task) {
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto result = promise->get_future();
    asio::co_spawn(
        app_.runtime().executor(),
        [promise, task = std::move(task)]() mutable -> asio::awaitable<void> {
          try {
            promise->set_value(co_await std::move(task));
          } catch (...) {
            promise->set_exception(std::current_exception());
          }
        },
        asio::detached);
    return result;
  }
  // Runs a command to its end, playing the main thread meanwhile.
  std::string run(asio::awaitable<CommandResult> task) {
    // Each 1 ms wait is followed by a turn of the main queue, so work the command hands to the
    // main thread (the folder dialog) can run. Without that, such a command would never finish.
    auto done = start(std::move(task));
    while (done.wait_for(1ms) != std::future_status::ready) app_.run_main_queue();
    return describe(done.get());
  }
  std::string pick() { return run(folder_pick(app_, folders_, key)); }
  std::string check(const std::string& id) { return run(folder_check(app_, folders_, key, id)); }
  std::string write(Headers headers, CommandBody body) {
    return run(folder_write(app_, folders_, std::move(body), std::move(headers)));
  }
  std::string content(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
  // FolderChoice takes its fields as cancelled, path, failure, so this is a completed choice of
  // path with no failure.
  void choose(const fs::path& path) { app_.folder_choice = FolderChoice{false, path, {}}; }
};

// Each call here would fail in some other way with a good key (unknown id, "../x"), so "forbidden"
// shows that the key is checked first. A refused pick opens no dialog and leaves picking unset.
// The final check shows that the refused forget left the registration in place.
TEST_F(FolderCommandsTest, WrongKeyIsRefusedBeforeAnythingElse) {
  const std::string unknown = "ffffffffffffffffffffffffffffffff";
  EXPECT_EQ(run(folder_pick(app_, folders_, wrong_key)), "failure: forbidden");
  EXPECT_TRUE(app_.chooser_titles.empty());
  EXPECT_FALSE(folders_.picking);
  EXPECT_EQ(run(folder_check(app_, folders_, wrong_key, id_)), "failure: forbidden");
  EXPECT_EQ(run(folder_walk(app_, folders_, wrong_key, unknown, {}, {})), "failure: forbidden");
  EXPECT_EQ(run(folder_read(app_, folders_, wrong_key, unknown, {})), "failure: forbidden");
  EXPECT_EQ(run(folder_remove(app_, folders_, wrong_key, unknown, "../x")), "failure: forbidden");
  EXPECT_EQ(describe(folder_forget(app_, folders_, wrong_key, id_)), "failure: forbidden");
  EXPECT_EQ(check(id_), R"("granted")");
}

// The chosen link resolves to project_, so both picks return SetUp's id and the registry keeps one
// entry, yet the dialog is still shown for each pick.
TEST_F(FolderCommandsTest, PickRegistersCanonicalTarget) {
  fs::create_directory_symlink(project_, work_.path() / "link");
  choose(work_.path() / "link");
  const std::string first = pick();
  EXPECT_EQ(first, R"({"id":")" + id_ + R"(","name":"проект"})");
  EXPECT_EQ(pick(), first);
  EXPECT_EQ(folders_.registry.size(), 1u);
  EXPECT_EQ(app_.chooser_titles,
            (std::vector<std::string>{"Папка проекта для агента Mirtel", "Папка проекта для агента Mirtel"}));
  EXPECT_FALSE(folders_.picking);
}

TEST_F(FolderCommandsTest, PickOutcomes) {
  struct Case {
    FolderChoice choice;
    std::string answer;  // empty: a FolderRef
    std::string name;
  };
  // In order: a cancel answers null; a chooser failure passes its text through; a vanished path
  // fails with the OS error from canonicalisation; "/" has an empty filename, so the name falls
  // back to "project".
  const Case cases[] = {
      {FolderChoice{true, {}, {}}, "null", ""},
      {FolderChoice{false, {}, "not a local path"}, "failure: not a local path", ""},
      {FolderChoice{false, work_.path() / "gone", {}}, "failure: No such file or directory (os error 2)", ""},
      {FolderChoice{false, "/", {}}, "", "project"},
  };
  for (const Case& c : cases) {
    app_.folder_choice = c.choice;
    const std::size_t before = folders_.registry.size();
    std::string got = pick();
    if (c.answer.empty()) {
      auto ref = nlohmann::json::parse(got);
      EXPECT_EQ(ref["name"], c.name);
      EXPECT_EQ(folders_.registry.at(ref["id"]).path, "/");
    } else {
      EXPECT_EQ(got, c.answer);
      EXPECT_EQ(folders_.registry.size(), before);
    }
    EXPECT_FALSE(folders_.picking);
  }
}

TEST_F(FolderCommandsTest, SecondPickWhileDialogIsOpenAnswersNull) {
  choose(project_);
  auto first = start(folder_pick(app_, folders_, key));
  // start does not run the command at once, so the test waits until the first pick has set the
  // flag and is blocked on its dialog.
  ASSERT_TRUE(testing::eventually("the first pick's dialog open", [&] { return folders_.picking.load(); }));
  // The dialog is open until the main queue runs.
  auto second = start(folder_pick(app_, folders_, key));
  // The second pick answers null straight away, without opening a dialog, so its future is ready
  // without any main-queue pumping. It leaves the flag to the first pick.
  EXPECT_EQ(describe(second.get()), "null");
  EXPECT_TRUE(folders_.picking);
  while (first.wait_for(1ms) != std::future_status::ready) app_.run_main_queue();
  EXPECT_EQ(nlohmann::json::parse(describe(first.get()))["id"], id_);
  EXPECT_FALSE(folders_.picking);
  EXPECT_EQ(app_.chooser_titles.size(), 1u);
  EXPECT_NE(pick(), "null");
  EXPECT_EQ(app_.chooser_titles.size(), 2u);
}

// The registry keeps the path, and check resolves it again each time. Removing it, or putting a
// file in its place, gives "denied"; a new directory at the same path is "granted" under the same
// id.
TEST_F(FolderCommandsTest, CheckFollowsTheDirectory) {
  EXPECT_EQ(check("never registered"), R"("denied")");
  EXPECT_EQ(check(id_), R"("granted")");
  fs::remove(project_);
  EXPECT_EQ(check(id_), R"("denied")");
  std::ofstream(project_) << "now a file";
  EXPECT_EQ(check(id_), R"("denied")");
  fs::remove(project_);
  fs::create_directory(project_);
  EXPECT_EQ(check(id_), R"("granted")");
}

// Forgetting an unregistered id writes no registry file. Forgetting id_ saves the now empty
// registry as "{}", after which file commands fail lookup with "unknown folder".
TEST_F(FolderCommandsTest, ForgetRemovesAndSavesOnlyWhenRegistered) {
  const fs::path file = *registry_path(app_);
  fs::remove(file);
  EXPECT_EQ(describe(folder_forget(app_, folders_, key, "not registered")), "null");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(describe(folder_forget(app_, folders_, key, id_)), "null");
  EXPECT_EQ(content(file), "{}");
  EXPECT_EQ(check(id_), R"("denied")");
  EXPECT_EQ(run(folder_walk(app_, folders_, key, id_, {}, {})), "failure: unknown folder");
  EXPECT_EQ(run(folder_read(app_, folders_, key, id_, {})), "failure: unknown folder");
}

// Lookup still succeeds here; the failure comes from resolving the registered path, which no
// longer exists.
TEST_F(FolderCommandsTest, FileCommandsReportMissingFolder) {
  fs::remove(project_);
  EXPECT_EQ(run(folder_walk(app_, folders_, key, id_, {}, {})), "failure: missing");
  EXPECT_EQ(run(folder_read(app_, folders_, key, id_, {"a"})), "failure: missing");
  EXPECT_EQ(run(folder_remove(app_, folders_, key, id_, "a")), "failure: missing");
  EXPECT_EQ(write({{"x-key", key}, {"x-id", id_}, {"x-path", "a"}}, bytes("x")), "failure: missing");
}

TEST_F(FolderCommandsTest, WriteReadWalkRemoveRoundTrip) {
  // x-path is percent-encoded, and %2F becomes the directory separator. The three Cyrillic
  // characters written are 6 bytes in UTF-8, matching the size the walk reports.
  EXPECT_EQ(write({{"x-key", key}, {"x-id", id_}, {"x-path", "src%2F%D1%84.js"}}, bytes("код")), "null");
  EXPECT_EQ(content(project_ / "src/ф.js"), "код");

  auto walked = nlohmann::json::parse(run(folder_walk(app_, folders_, key, id_, {"node_modules"}, {".ssh"})));
  EXPECT_EQ(walked["files"][0]["path"], "src/ф.js"s);
  EXPECT_EQ(walked["files"][0]["size"], 6);

  auto read = start(folder_read(app_, folders_, key, id_, {"src/ф.js"}));
  CommandResult reply = read.get();
  ASSERT_EQ(reply.kind(), CommandResult::Kind::bytes);
  // Reply layout for one path: a 4-byte little-endian count (1), an 8-byte little-endian length
  // (6), then the file's six bytes.
  const Bytes expected = {1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0xD0, 0xBA, 0xD0, 0xBE, 0xD0, 0xB4};
  EXPECT_EQ(reply.data(), expected);

  // Removing the only file also prunes the now empty src directory but never the project directory
  // itself.
  EXPECT_EQ(run(folder_remove(app_, folders_, key, id_, "src/ф.js")), "null");
  EXPECT_FALSE(fs::exists(project_ / "src"));
  EXPECT_TRUE(fs::is_directory(project_));
}

TEST_F(FolderCommandsTest, WriteChecksInOrder) {
  const std::string unknown = "ffffffffffffffffffffffffffffffff";
  struct Case {
    const char* what;
    Headers headers;
    CommandBody body;
    std::string answer;
  };
  // Each case fails at a later check than the one before it, which gives the order: key, raw body,
  // id present, path present, percent-decoding, splitting, block rules, and lookup last. The raw
  // high byte fails as "no path", so the header itself is refused before decoding. "%2E%2E" is
  // rejected only after decoding. An empty id passes "no id" but fails lookup. The blocked cases
  // use an unknown id to show that blocking is decided before lookup.
  const Case cases[] = {
      {"no key", {{"x-id", id_}, {"x-path", "a.txt"}}, bytes("x"), "failure: forbidden"},
      {"json body, wrong key", {{"x-key", wrong_key}}, nlohmann::json::object(), "failure: forbidden"},
      {"json body",
       {{"x-key", key}, {"x-id", id_}, {"x-path", "a.txt"}},
       nlohmann::json::object(),
       "failure: raw body expected"},
      {"no id", {{"x-key", key}, {"x-path", "a.txt"}}, bytes("x"), "failure: no id"},
      {"empty id",
       {{"x-key", key}, {"x-id", ""}, {"x-path", "a.txt"}},
       bytes("x"),
       "failure: unknown folder"},
      {"no path", {{"x-key", key}, {"x-id", id_}}, bytes("x"), "failure: no path"},
      {"raw high byte",
       {{"x-key", key}, {"x-id", id_}, {"x-path", "\xc3\xa9"}},
       bytes("x"),
       "failure: no path"},
      {"bad escape", {{"x-key", key}, {"x-id", id_}, {"x-path", "%zz"}}, bytes("x"), "failure: bad path"},
      {"dot dot", {{"x-key", key}, {"x-id", id_}, {"x-path", "%2E%2E/x"}}, bytes("x"), "failure: bad path"},
      {"empty path", {{"x-key", key}, {"x-id", id_}, {"x-path", ""}}, bytes("x"), "failure: bad path"},
      {"blocked before lookup",
       {{"x-key", key}, {"x-id", unknown}, {"x-path", "node_modules%2Fx.js"}},
       bytes("x"),
       "failure: blocked"},
      {"secret", {{"x-key", key}, {"x-id", unknown}, {"x-path", ".env"}}, bytes("x"), "failure: blocked"},
      {"executable",
       {{"x-key", key}, {"x-id", unknown}, {"x-path", "run.command"}},
       bytes("x"),
       "failure: blocked"},
      {"unknown id",
       {{"x-key", key}, {"x-id", unknown}, {"x-path", "a.txt"}},
       bytes("x"),
       "failure: unknown folder"},
  };
  for (const Case& c : cases) EXPECT_EQ(write(c.headers, c.body), c.answer) << c.what;
  // None of the rejected writes left anything in the project.
  EXPECT_TRUE(fs::is_empty(project_));
}

TEST_F(FolderCommandsTest, RemoveChecksBeforeLookup) {
  const std::string unknown = "ffffffffffffffffffffffffffffffff";
  // remove takes the path without percent-decoding and applies the same split and block rules as
  // write, all before the id is looked up.
  for (const char* path : {".env", "node_modules/x.js", ".git/HEAD", "run.command"}) {
    EXPECT_EQ(run(folder_remove(app_, folders_, key, unknown, path)), "failure: blocked") << path;
  }
  EXPECT_EQ(run(folder_remove(app_, folders_, key, unknown, "a//b")), "failure: bad path");
  EXPECT_EQ(run(folder_remove(app_, folders_, key, unknown, "a.txt")), "failure: unknown folder");
  // A registered folder but an absent file gives "not a file".
  EXPECT_EQ(run(folder_remove(app_, folders_, key, id_, "a.txt")), "failure: not a file");
}

}  // namespace
}  // namespace mirtel
