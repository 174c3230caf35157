/*
 * Tests spawning against a fixture bridge whose behaviour each test sets through a mode file in
 * the root. The cases cover what the child receives (arguments, working directory, environment,
 * PATH prefix, signal defaults), which greetings are accepted or refused, how silent or lingering
 * processes are killed and collected, and how start failures are worded. They also check that
 * replies arriving with the greeting are routed. TearDown checks that no test leaves a child
 * behind.
 */
#include "agent/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <optional>

#include <gtest/gtest.h>

#include "agent/bridge_test_support.h"
#include "expect_ok.h"
#include "fake_app.h"
#include "scoped_env.h"

namespace mirtel {
namespace {

using namespace std::string_literals;

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScopedEnv;
using testing::TempDir;

// Sends one request and waits for its reply.
BridgeReply call(Session& session, const std::string& id, json request) {
  auto line = request_line(std::move(request), id);
  EXPECT_OK(line);
  auto [sender, reply] = testing::awaited_reply();
  send_request(session, id, std::move(*line), std::move(sender));
  return reply.get();
}

// The fixture's env request reports its argv, working directory, environment and SIGPIPE
// disposition, and report returns just that object.
json report(Session& session) { return call(session, "env", {{"do", "env"}}).value; }

class SpawnTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(testing::no_children_left()); }

  Outcome<SpawnedBridge> spawn(const std::vector<fs::path>& prefix = {}, const EnvPairs& extra = {}) {
    return spawn_bridge(testing::fixture_bridge, "bridge", root_.path(), prefix, extra);
  }

  TempDir root_;
};

// argv[0] is the program path, followed by mode and root. The working directory is root, SIGPIPE
// is at its default action, and both update-check variables default to 1.
TEST_F(SpawnTest, ChildGetsModeRootWorkingDirectoryAndDefaultSigpipe) {
  auto spawned = spawn();
  ASSERT_OK(spawned);
  EXPECT_EQ(spawned->greeting, json({{"shell", "fixture-shell"}}));
  const json r = report(spawned->session);
  EXPECT_EQ(r["argv"], json({testing::fixture_bridge.string(), "bridge", root_.path().string()}));
  EXPECT_EQ(r["cwd"], root_.path().string());
  EXPECT_EQ(r["sigpipe_default"], true);
  EXPECT_EQ(r["env"]["MIRTEL_NO_UPDATE_CHECK"], "1"s);
  EXPECT_EQ(r["env"]["MIRTEL_NO_AUTOUPDATE"], "1"s);
  stop_session(std::move(spawned->session));
}

TEST_F(SpawnTest, LaterSettingsReplaceEarlierOnes) {
  ScopedEnv app_path("PATH", "/usr/bin");
  // The extra pairs override the defaults and add new variables. PATH, however, is built from the
  // prefix and the application's own PATH, so the extra PATH pair has no effect here and the child
  // sees /t before /usr/bin.
  auto spawned = spawn({"/t"}, {{"MIRTEL_NO_UPDATE_CHECK", "0"}, {"MIRTEL_FONTS", "/f"}, {"PATH", "/x"}});
  ASSERT_OK(spawned);
  const json env = report(spawned->session)["env"];
  EXPECT_EQ(env["MIRTEL_NO_UPDATE_CHECK"], "0"s);
  EXPECT_EQ(env["MIRTEL_NO_AUTOUPDATE"], "1"s);
  EXPECT_EQ(env["MIRTEL_FONTS"], "/f"s);
  EXPECT_EQ(env["PATH"], "/t:/usr/bin"s);
  stop_session(std::move(spawned->session));
}

TEST_F(SpawnTest, PathPrefixTable) {
  struct Case {
    std::vector<fs::path> prefix;
    std::optional<std::string> app_path;  // nullopt: unset
    json child_path;
  };
  // An unset PATH gives only the prefix, and an empty one keeps its empty entry after the colon. A
  // prefix entry containing ':' means the prefix is not used at all, leaving PATH as it was, or
  // unset (null) when it was unset. An empty prefix leaves PATH as it is.
  const Case cases[] = {
      {{"/t"}, std::nullopt, "/t"},
      {{"/t"}, "", "/t:"},
      {{"/t"}, "/a::/b", "/t:/a::/b"},
      {{"/t"}, "/usr/bin:/bin", "/t:/usr/bin:/bin"},
      {{"/t", "/u"}, "/a", "/t:/u:/a"},
      {{"/t:x"}, "/a::/b", "/a::/b"},  // an entry with ':' leaves PATH as it is
      {{"/t", "/t:x"}, std::nullopt, nullptr},
      {{}, "/a", "/a"},
  };
  for (const Case& c : cases) {
    ScopedEnv app_path("PATH", c.app_path);
    auto spawned = spawn(c.prefix);
    ASSERT_OK(spawned);
    EXPECT_EQ(report(spawned->session)["env"]["PATH"], c.child_path) << c.app_path.value_or("(unset)");
    stop_session(std::move(spawned->session));
  }
}

TEST_F(SpawnTest, GreetingsThatAreOneJsonValueAreAccepted) {
  // crlf shows that a trailing carriage return is stripped; no_newline shows that a last line
  // ended by the end of output still counts.
  const std::pair<const char*, json> cases[] = {
      {"number", 42},
      {"text", "hello"},
      {"array", json::array({1, "a"})},
      {"crlf", json::object()},
      {"no_newline", {{"shell", "tail"}}},
  };
  for (const auto& [mode, greeting] : cases) {
    testing::set_fixture_mode(root_.path(), mode);
    auto spawned = spawn();
    ASSERT_OK(spawned) << mode;
    EXPECT_EQ(spawned->greeting, greeting) << mode;
    stop_session(std::move(spawned->session));
  }
}

TEST_F(SpawnTest, UnusableGreetingsFail) {
  // However the first line is unusable, the failure carries the same no-answer text, never a parse
  // detail.
  for (const char* mode : {"none", "empty_line", "non_utf8", "bom", "nul_junk", "deep"}) {
    testing::set_fixture_mode(root_.path(), mode);
    auto spawned = spawn();
    ASSERT_FALSE(spawned.ok()) << mode;
    EXPECT_EQ(spawned.error(), "mirtel не ответил") << mode;
  }
}

TEST_F(SpawnTest, SilentProcessIsKilledAfterTheGreetingTimeout) {
  testing::set_fixture_mode(root_.path(), "never");
  // 100 ms instead of the 60 s default; this is the one greeting failure that kills the process
  // and its group.
  auto spawned =
      spawn_bridge(testing::fixture_bridge, "bridge", root_.path(), {}, {}, std::chrono::milliseconds(100));
  ASSERT_FALSE(spawned.ok());
  EXPECT_EQ(spawned.error(), "mirtel не ответил");
  // TearDown: the killed process is collected.
}

// The greeting may come from a process the started one leaves behind; while such a process
// holds the output without a word, the start waits until its time is up, then ends the group.
TEST_F(SpawnTest, ProcessThatEndsWithoutAGreetingWaitsForWhatItLeftBehind) {
  testing::set_fixture_mode(root_.path(), "orphan");
  // The started process ends without greeting; read_greeting collects it and still waits out the
  // full 300 ms.
  auto spawned =
      spawn_bridge(testing::fixture_bridge, "bridge", root_.path(), {}, {}, std::chrono::milliseconds(300));
  ASSERT_FALSE(spawned.ok());
  EXPECT_EQ(spawned.error(), "mirtel не ответил");

  // Here the greeting comes from a process the started one left behind. The start succeeds, the
  // launcher is collected and the session still answers.
  testing::set_fixture_mode(root_.path(), "launcher");
  auto launched = spawn();
  ASSERT_OK(launched);
  EXPECT_EQ(launched->greeting, json({{"shell", "fixture-shell"}}));
  EXPECT_TRUE(testing::eventually("the launcher collected", [] { return testing::child_pids().empty(); }));
  EXPECT_EQ(report(launched->session)["argv"][1], "bridge"s);
  stop_session(std::move(launched->session));
  // TearDown: both are collected.
}

// 150 failed starts exceed max_watched many times over, so the kill-oldest path in Abandoned is
// exercised. The bound of 40 leaves room for the 32 watched, the wake eventfd and a few others.
TEST_F(SpawnTest, FailedStartsWhoseProcessStaysKeepNoThreadOrDescriptorEach) {
  testing::set_fixture_mode(root_.path(), "junk_stays");
  const std::size_t threads = testing::thread_count();
  const std::size_t fds = testing::open_fd_count();
  for (int i = 0; i < 150; ++i) {
    auto spawned = spawn();
    ASSERT_FALSE(spawned.ok());
    EXPECT_EQ(spawned.error(), "mirtel не ответил");
  }
  // One thread, and one descriptor for each of the few still watched, once the ones killed
  // beyond those are collected.
  EXPECT_TRUE(testing::eventually("at most one thread more than before",
                                  [&] { return testing::thread_count() <= threads + 1; }));
  EXPECT_TRUE(testing::eventually("at most 40 descriptors more than before",
                                  [&] { return testing::open_fd_count() <= fds + 40; }));
  // The ones still watched are killed here, so Abandoned's thread sees them end and collects them
  // before TearDown checks.
  for (int pid : testing::child_pids()) ::kill(pid, SIGKILL);
  // TearDown: every one of them is collected.
}

TEST_F(SpawnTest, StartFailuresNameTheSystemError) {
  // A missing program shows the system's text after the start_failed prefix.
  auto missing = spawn_bridge(root_.path() / "no-such-program", "bridge", root_.path(), {}, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "не удалось запустить mirtel: No such file or directory (os error 2)");

  // A missing working directory fails the same way, because the child changes into root before
  // exec.
  auto no_root = spawn_bridge(testing::fixture_bridge, "bridge", root_.path() / "gone", {}, {});
  ASSERT_FALSE(no_root.ok());
  EXPECT_EQ(no_root.error(), "не удалось запустить mirtel: No such file or directory (os error 2)");
}

TEST_F(SpawnTest, RelativeProgramIsFoundFromTheApplicationsDirectory) {
  const fs::path before = fs::current_path();
  // The relative name is resolved against the directory current at spawn time, which is restored
  // right after.
  fs::current_path(testing::fixture_bridge.parent_path());
  auto spawned = spawn_bridge(testing::fixture_bridge.filename(), "bridge", root_.path(), {}, {});
  fs::current_path(before);
  ASSERT_OK(spawned);
  stop_session(std::move(spawned->session));
}

// Leaves exactly `spare` descriptors free below a lowered limit while it lives.
class DescriptorSqueeze {
 public:
  // Lowers the soft limit to 256, fills every free descriptor with /dev/null, then frees spare of
  // them again.
  explicit DescriptorSqueeze(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low = old_;
    low.rlim_cur = 256;
    ::setrlimit(RLIMIT_NOFILE, &low);
    // Opens until open fails, at the lowered limit or earlier.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    for (int i = 0; i < spare && !held_.empty(); ++i) {
      ::close(held_.back());
      held_.pop_back();
    }
  }
  // The fillers are closed before the old limit comes back.
  ~DescriptorSqueeze() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old_);
  }

 private:
  rlimit old_{};
  std::vector<int> held_;
};

TEST_F(SpawnTest, MissingPipesFailWithTheirName) {
  // With 0 spare the first pipe cannot be made. With 2 spare the first pipe takes both and the
  // second fails, so each case shows its own name.
  const std::pair<int, const char*> cases[] = {{0, "stdin"}, {2, "stdout"}};
  for (const auto& [spare, text] : cases) {
    // Starts failed so the result stays a failure if the spawn does not run; the squeeze is
    // released before the assertions.
    Outcome<SpawnedBridge> spawned = fail("not run");
    {
      DescriptorSqueeze squeeze(spare);
      spawned = spawn();
    }
    ASSERT_FALSE(spawned.ok());
    EXPECT_EQ(spawned.error(), text);
  }
}

// Calls the steps by hand so that r0 is registered before the I/O thread starts, since the
// fixture's reply arrives together with the greeting.
TEST_F(SpawnTest, BytesThatCameWithTheGreetingAreReadAsReplies) {
  testing::set_fixture_mode(root_.path(), "burst");
  auto process = start_bridge_process(testing::fixture_bridge, "bridge", root_.path(), {}, {});
  ASSERT_OK(process);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  const Greeting greeting = read_greeting(process->output, *process->child, deadline);
  ASSERT_EQ(greeting.status, GreetingStatus::ok);

  auto pending = std::make_shared<PendingReplies>();
  auto [sender, reply] = testing::awaited_reply();
  pending->slots.emplace("r0", std::move(sender));
  auto input = LineWriter::open(std::move(process->input));
  ASSERT_OK(input);
  // A joinable thread rather than a detached one, so the test can wait for run to return.
  std::thread io(run_bridge_io, std::make_unique<ReplyReader>(std::move(process->output), pending), pending,
                 process->child, *input);
  const BridgeReply routed = reply.get();
  EXPECT_EQ(routed.kind, BridgeReply::Kind::reply);
  EXPECT_EQ(routed.value, json({{"id", "r0"}, {"burst", true}}));

  (*input)->close();  // the fixture ends at the end of its input
  // run returns only once the output has ended and the child is collected, so after the join the
  // child is no longer running.
  io.join();
  EXPECT_FALSE(process->child->running());
}

}  // namespace
}  // namespace mirtel
