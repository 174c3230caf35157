/*
 * Drives the clips commands through the CommandsTest bed: clips_start registers or reuses a folder
 * and launches the fixture bridge there, clips_call sends it a JSON request and awaits the reply,
 * and stop ends it. The fixture's "do" requests make the bridge report itself ("env"), stay
 * silent, close its output or exit. Each test can then check the answer text, the folder registry
 * and the child's cwd, argv, pid and environment. Each test relies on the base's TearDown to stop
 * everything and confirm no child process or extra thread is left.
 */
#include "agent/clips_commands.h"

#include <cerrno>
#include <string>

#include "agent/commands_test_base.h"
#include "expect_ok.h"

namespace mirtel {
namespace {

using namespace std::string_literals;

namespace fs = std::filesystem;
using nlohmann::json;
using testing::end_of_output;

class ClipsCommandsTest : public testing::CommandsTest {
 protected:
  // Asks the running clips process to describe itself. The fixture answers with its pid, cwd, argv
  // and env, which the tests read from the parsed value.
  json report() { return value(clips_call({{"do", "env"}}).get()); }
  // Goes straight to agent_clips_stop with no executor. A successful stop answers with the text
  // "null".
  CommandResult stop() { return agent_clips_stop(folders_, agent_, key_); }
  // The exact text clips_start answers with, members in the fixed order ready, id, root, cores.
  // For id "ab" and root /h/b it gives {"ready":true,"id":"ab","root":"/h/b","cores":N}, with N
  // from online_cores().
  std::string answer_text(const std::string& id, const fs::path& root) {
    return R"({"ready":true,"id":")" + id + R"(","root":")" + root.string() + R"(","cores":)" +
           std::to_string(online_cores()) + "}";
  }
  fs::path tool_dir(const std::string& tool) {
    return home_.path() / ".local/share/ru.mirtel.app/bin" / tool;
  }
  // Makes a package look installed by writing only its .ok file, with no program inside.
  void install_marker(const std::string& tool) {
    fs::create_directories(tool_dir(tool));
    std::ofstream(tool_dir(tool) / ".ok") << "x";
  }
};

// With no id, clips_start makes the Нарезки folder under the home's Mirtel and registers it.
// Starting again after a stop gives back the same id.
TEST_F(ClipsCommandsTest, DefaultFolderIsMadeRegisteredAndKeepsItsId) {
  const CommandResult first = clips_start(std::nullopt);
  // Canonicalised only after the start, because the folder exists only once clips_start has made
  // it.
  const fs::path root = fs::canonical(home_.path() / "Mirtel" / "Нарезки");
  const std::string id = value(first)["id"];
  EXPECT_EQ(first.text(), answer_text(id, root));
  EXPECT_EQ(*lookup_folder(folders_, id), root.string());
  EXPECT_EQ(report()["cwd"], root.string());
  EXPECT_EQ(report()["argv"][1], "clips"s);

  EXPECT_EQ(stop().text(), "null");
  EXPECT_EQ(value(clips_start(std::nullopt))["id"], id);
}

// A second start while the process runs answers with the new folder's id and root. The same pid
// keeps working in the first folder.
TEST_F(ClipsCommandsTest, RunningProcessKeepsItsFolderWhileTheAnswerNamesTheNewOne) {
  const std::string a = folder("a");
  const std::string b = folder("b");
  ASSERT_OK(clips_start(a));
  const json before = report();
  EXPECT_EQ(clips_start(b).text(), answer_text(b, fs::canonical(home_.path() / "b")));
  const json after = report();
  EXPECT_EQ(after["pid"], before["pid"]);
  EXPECT_EQ(after["cwd"], fs::canonical(home_.path() / "a").string());
}

// PATH is pinned so the expected value is exact. A marker alone puts the ffmpeg directory in front
// of PATH and sets MIRTEL_FONTS. MIRTEL_FFMPEG is absent or empty until the ffmpeg program file
// exists.
TEST_F(ClipsCommandsTest, ToolPackagesReachTheEnvironment) {
  const std::string id = folder("p");
  testing::ScopedEnv app_path("PATH", "/usr/bin:/bin");
  install_marker("ffmpeg");
  install_marker("fonts");
  for (bool with_program : {false, true}) {
    if (with_program) std::ofstream(tool_dir("ffmpeg") / "ffmpeg") << "x";
    ASSERT_OK(clips_start(id));
    const json env = report()["env"];
    EXPECT_EQ(env["PATH"], tool_dir("ffmpeg").string() + ":/usr/bin:/bin");
    EXPECT_EQ(env.value("MIRTEL_FFMPEG", ""), with_program ? (tool_dir("ffmpeg") / "ffmpeg").string() : "");
    EXPECT_EQ(env["MIRTEL_FONTS"], tool_dir("fonts").string());
    // Without this stop the next start would keep the running process and its old environment.
    stop();
  }
}

TEST_F(ClipsCommandsTest, WithoutPackagesTheProcessStartsWithNeither) {
  // No application data directory: no package can be had, and nothing is fetched.
  testing::FakeApp homeless{""};
  const std::string id = folder("p");
  testing::ScopedEnv app_path("PATH", "/usr/bin:/bin");
  // Run against the homeless app directly, since the clips_start helper always uses app_.
  ASSERT_EQ(testing::run_task(homeless.runtime().executor(),
                              agent_clips_start(homeless, folders_, agent_, key_, id))
                .get()
                .kind(),
            CommandResult::Kind::json);
  const json env = report()["env"];
  EXPECT_EQ(env["PATH"], "/usr/bin:/bin"s);
  EXPECT_FALSE(env.contains("MIRTEL_FFMPEG"));
  EXPECT_FALSE(env.contains("MIRTEL_FONTS"));
  // The default folder needs a home, so with no id the start fails with the same "unknown path"
  // that bin_dir gives.
  EXPECT_EQ(failure(testing::run_task(homeless.runtime().executor(),
                                      agent_clips_start(homeless, folders_, agent_, key_, std::nullopt))
                        .get()),
            "unknown path");
  stop();
}

// A start fails in three ways: an id never registered, a registered folder deleted since, or a
// regular file named Mirtel where the default folder's parent should be, which reports the
// system's ENOTDIR text.
TEST_F(ClipsCommandsTest, FolderFailures) {
  EXPECT_EQ(failure(clips_start("0123456789abcdef0123456789abcdef")), "unknown folder");
  const std::string gone = folder("gone");
  fs::remove(home_.path() / "gone");
  EXPECT_EQ(failure(clips_start(gone)), "missing");
  std::ofstream(home_.path() / "Mirtel") << "a file where the folder should be";
  EXPECT_EQ(failure(clips_start(std::nullopt)), system_error_text(ENOTDIR));
}

TEST_F(ClipsCommandsTest, CallsBeforeStartAfterStopAndAfterExit) {
  EXPECT_EQ(failure(clips_call(nullptr).get()), "clips not started");  // takes c0
  EXPECT_EQ(stop().text(), "null");
  ASSERT_OK(clips_start(folder("p")));
  // Request ids count up even across failed calls: the call before the start used c0, so this one
  // becomes c1. The fixture echoes back the line it received, with the request's own id replaced.
  EXPECT_EQ(value(clips_call({{"id", "page"}}).get())["line"], R"({"id":"c1"})"s);

  // A silent request is never answered. The test waits until it is registered, so the stop ends it
  // and it gets the end-of-output answer.
  auto waiting = clips_call({{"do", "silent"}});
  ASSERT_TRUE(testing::eventually("one clips request waiting", [&] { return waiting_on_clips() == 1; }));
  EXPECT_EQ(stop().text(), "null");
  EXPECT_EQ(waiting.get().text(), R"({"ok":false,"out":"Error: the local runner stopped."})");
  EXPECT_EQ(failure(clips_call(nullptr).get()), "clips not started");
}

// After close_output the process answers nothing more. The echo line is still written, so its slot
// is dropped when the process ends ("clips stopped"). Then the write itself fails ("agent
// stopped").
TEST_F(ClipsCommandsTest, RequestWaitingOnAProcessWithoutOutputFailsWithClipsStoppedWhenItEnds) {
  ASSERT_OK(clips_start(folder("p")));
  EXPECT_EQ(value(clips_call({{"do", "close_output"}}).get()), end_of_output);
  // The process still reads: this line is accepted, then the process ends without answering.
  EXPECT_EQ(failure(clips_call({{"do", "echo"}}).get()), "clips stopped");
  EXPECT_EQ(failure(clips_call(nullptr).get()), "agent stopped");  // the line cannot be written
}

// An exited process is detected only once its input is closed. From then on calls fail as write
// failures, and the next start spawns a fresh pid.
TEST_F(ClipsCommandsTest, ExitedProcessFailsCallsAndIsReplacedByTheNextStart) {
  const std::string id = folder("p");
  ASSERT_OK(clips_start(id));
  const json old_pid = report()["pid"];
  EXPECT_EQ(value(clips_call({{"do", "exit"}}).get()), end_of_output);
  // Once collected it has surely closed its input (while it exits, a line may still go in).
  ASSERT_TRUE(
      testing::eventually("every child process collected", [] { return testing::child_pids().empty(); }));
  EXPECT_EQ(failure(clips_call(nullptr).get()), "agent stopped");
  ASSERT_OK(clips_start(id));
  EXPECT_NE(report()["pid"], old_pid);
}

}  // namespace
}  // namespace mirtel
