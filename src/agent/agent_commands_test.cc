#include "agent/agent_commands.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/commands_test_base.h"
#include "expect_ok.h"

namespace mirtel {
namespace {

using namespace std::string_literals;

namespace fs = std::filesystem;
using nlohmann::json;
using testing::end_of_output;

#if defined(MIRTEL_SANITIZED)
constexpr bool freed_memory_returns = false;  // the sanitizers hold freed memory back
#else
constexpr bool freed_memory_returns = true;
#endif

class AgentCommandsTest : public testing::CommandsTest {
 protected:
  json report(const std::string& id) { return value(call(id, {{"do", "env"}}).get()); }
  std::string cores() const { return std::to_string(online_cores()); }
};

TEST_F(AgentCommandsTest, WrongKeyIsRefusedBeforeAnythingElse) {
  const std::string bad = key_.substr(0, 31) + (key_.back() == 'a' ? "b" : "a");
  const std::string id = folder("p");
  auto ex = app_.runtime().executor();
  auto [call_answer, call_result] = testing::awaited_answer();
  agent_call(folders_, agent_, bad, id, nullptr, std::move(call_answer));
  auto [clips_answer, clips_result] = testing::awaited_answer();
  agent_clips_call(folders_, agent_, bad, nullptr, std::move(clips_answer));
  const CommandResult results[] = {
      testing::run_task(ex, agent_start(app_, folders_, agent_, bad, "unknown")).get(),
      call_result.get(),
      agent_stop(folders_, agent_, bad, id),
      testing::run_task(ex, agent_clips_start(app_, folders_, agent_, bad, std::nullopt)).get(),
      clips_result.get(),
      agent_clips_stop(folders_, agent_, bad),
  };
  for (const CommandResult& r : results) EXPECT_EQ(failure(r), "forbidden");
  EXPECT_FALSE(fs::exists(home_.path() / "Mirtel"));
  ASSERT_OK(start(id));
  EXPECT_EQ(value(call(id, nullptr).get())["id"], "r0"s);  // refused calls took no number
}

TEST_F(AgentCommandsTest, StartAnswersInFixedOrderAndFindsARunningProcess) {
  const std::string id = folder("p");
  EXPECT_EQ(start(id).text(), R"({"ready":true,"shell":"fixture-shell","cores":)" + cores() + "}");
  const json first = report(id);
  EXPECT_EQ(start(id).text(), R"({"ready":true,"shell":"","cores":)" + cores() + "}");
  EXPECT_EQ(report(id)["pid"], first["pid"]);
  EXPECT_EQ(first["argv"][1], "bridge"s);
  EXPECT_EQ(first["argv"][2], fs::canonical(home_.path() / "p").string());
}

TEST_F(AgentCommandsTest, ShellIsEmptyUnlessTheGreetingHasATextShell) {
  for (const char* mode : {"number", "text", "shell_number"}) {
    EXPECT_EQ(value(start(folder(mode, mode)))["shell"], ""s) << mode;
  }
}

TEST_F(AgentCommandsTest, StartFailures) {
  EXPECT_EQ(failure(start("0123456789abcdef0123456789abcdef")), "unknown folder");

  const std::string silent = folder("silent", "none");
  EXPECT_EQ(failure(start(silent)), "mirtel не ответил");
  EXPECT_EQ(failure(call(silent, nullptr).get()), "agent not started");

  const std::string id = folder("p");
  {
    testing::ScopedEnv missing("MIRTEL_BRIDGE_BIN", (home_.path() / "nothing").string());
    EXPECT_EQ(failure(start(id)), "не удалось запустить mirtel: No such file or directory (os error 2)");
  }
  ASSERT_OK(start(id));
  fs::remove_all(home_.path() / "p");
  EXPECT_EQ(failure(start(id)), "missing");
  EXPECT_EQ(value(call(id, nullptr).get())["id"], "r1"s);  // the stored process still answers
}

TEST_F(AgentCommandsTest, AgentAndClipsRequestsShareOneCounter) {
  const std::string id = folder("p");
  ASSERT_OK(start(id));
  ASSERT_OK(clips_start(folder("c")));
  EXPECT_EQ(value(call(id, nullptr).get())["line"], R"({"id":"r0"})"s);
  EXPECT_EQ(value(clips_call(nullptr).get())["line"], R"({"id":"c1"})"s);
  EXPECT_EQ(value(call(id, nullptr).get())["line"], R"({"id":"r2"})"s);
  EXPECT_EQ(failure(call("never-started", nullptr).get()), "agent not started");  // takes r3
  EXPECT_EQ(value(call(id, nullptr).get())["line"], R"({"id":"r4"})"s);
}

TEST_F(AgentCommandsTest, RequestsAreRefusedUnlessObjectOrNull) {
  const std::string id = folder("p");
  EXPECT_EQ(failure(call(id, 5).get()), "agent not started");  // the lookup comes first
  ASSERT_OK(start(id));
  for (const json& req : {json(5), json("x"), json::array(), json(false)}) {
    EXPECT_EQ(failure(call(id, req).get()), "bad request");
  }
  EXPECT_EQ(value(call(id, {{"id", "page"}, {"b", 1}}).get())["line"], R"({"b":1,"id":"r5"})"s);
}

TEST_F(AgentCommandsTest, ReplyIsWrittenAnewWithSortedMembers) {
  const std::string id = folder("p");
  ASSERT_OK(start(id));
  EXPECT_EQ(call(id, {{"do", "unsorted"}}).get().text(), R"({"a":{"b":1,"y":2},"id":"r0","z":1})");
}

TEST_F(AgentCommandsTest, StopAnswersWaitingCallsWithTheEndOfOutputReply) {
  const std::string id = folder("p");
  EXPECT_EQ(agent_stop(folders_, agent_, key_, id).text(), "null");  // nothing runs yet
  ASSERT_OK(start(id));
  auto waiting = call(id, {{"do", "silent"}});
  ASSERT_TRUE(testing::eventually("one request waiting on the bridge", [&] { return waiting_on(id) == 1; }));
  EXPECT_EQ(agent_stop(folders_, agent_, key_, id).text(), "null");
  EXPECT_EQ(waiting.get().text(), R"({"ok":false,"out":"Error: the local runner stopped."})");
  EXPECT_EQ(failure(call(id, nullptr).get()), "agent not started");
}

TEST_F(AgentCommandsTest, ExitedProcessFailsCallsUntilStartedAgain) {
  const std::string id = folder("p");
  ASSERT_OK(start(id));
  const json old_pid = report(id)["pid"];
  EXPECT_EQ(value(call(id, {{"do", "exit"}}).get()), end_of_output);
  // Once collected it has surely closed its input (while it exits, a line may still go in).
  ASSERT_TRUE(
      testing::eventually("every child process collected", [] { return testing::child_pids().empty(); }));
  EXPECT_EQ(failure(call(id, nullptr).get()), "agent stopped");
  EXPECT_EQ(value(start(id))["shell"], "fixture-shell"s);
  EXPECT_NE(report(id)["pid"], old_pid);
}

TEST_F(AgentCommandsTest, RequestWaitingOnAProcessWithoutOutputFailsWhenItEnds) {
  const std::string id = folder("p");
  ASSERT_OK(start(id));
  EXPECT_EQ(value(call(id, {{"do", "close_output"}}).get()), end_of_output);
  // The process still reads: this line is accepted, then the process ends without answering.
  EXPECT_EQ(failure(call(id, {{"do", "echo"}}).get()), "agent stopped");
  EXPECT_EQ(failure(call(id, nullptr).get()), "agent stopped");
}

TEST_F(AgentCommandsTest, RepliesThatAreNotExactlyOneUsableJsonValueAreSkipped) {
  const std::string id = folder("p");
  ASSERT_OK(start(id));
  ASSERT_OK(clips_start(folder("c")));
  // Each is answered by the fixture's second line, after one nested 100,000 levels deep, one
  // with a byte-order mark in front, and one with a NUL byte and junk after the object.
  for (const char* what : {"deep", "bom", "nul"}) {
    EXPECT_EQ(value(call(id, {{"do", what}}).get())["after"], std::string(what));
    EXPECT_EQ(value(clips_call({{"do", what}}).get())["after"], std::string(what));
  }
}

// A bridge whose child keeps its pipes open: its output ends only with the child. Once the
// bridge has ended it is collected at once, while its waiting requests wait on; once it is
// stopped every waiting request is answered, its child is ended with it and no thread stays
// behind.
TEST_F(AgentCommandsTest, BridgeWhoseChildHoldsItsPipesEndsCleanly) {
  struct Target {
    std::string name;
    std::function<CommandResult()> start;
    std::function<testing::Pending<CommandResult>(json)> call;
    std::function<void()> stop;
    std::function<std::size_t()> waiting;
    std::string not_started;
  };
  const std::string id = folder("p");
  const Target targets[] = {
      {"agent", [&] { return start(id); }, [&](json req) { return call(id, std::move(req)); },
       [&] { agent_stop(folders_, agent_, key_, id); }, [&] { return waiting_on(id); }, "agent not started"},
      {"clips", [&] { return clips_start(id); }, [&](json req) { return clips_call(std::move(req)); },
       [&] { agent_clips_stop(folders_, agent_, key_); }, [&] { return waiting_on_clips(); },
       "clips not started"},
  };
  const std::size_t threads = testing::thread_count();
  for (const Target& t : targets) {
    for (bool ended_first : {false, true}) {
      SCOPED_TRACE(t.name + (ended_first ? ", ended, then stopped" : ", stopped"));
      ASSERT_OK(t.start());
      const int sleeper = value(t.call({{"do", "spawn_child"}}).get())["child"];
      auto waiting = t.call({{"do", "hold"}});
      ASSERT_TRUE(testing::eventually("one request waiting", [&] { return t.waiting() == 1; }));
      std::optional<testing::Pending<CommandResult>> exiting;
      if (ended_first) {
        exiting.emplace(t.call({{"do", "exit"}}));
        EXPECT_TRUE(
            testing::eventually("the bridge collected", [] { return testing::child_pids().empty(); }));
        EXPECT_FALSE(waiting.ready()) << "the output has not ended: the child holds it";
        EXPECT_EQ(value(t.start())["ready"], true);
      }
      t.stop();
      ASSERT_TRUE(waiting.ready_soon());
      EXPECT_EQ(value(waiting.get()), end_of_output);
      if (exiting) {
        ASSERT_TRUE(exiting->ready_soon());
        EXPECT_EQ(value(exiting->get()), end_of_output);
      }
      EXPECT_TRUE(
          testing::eventually("every child process collected", [] { return testing::child_pids().empty(); }));
      EXPECT_TRUE(testing::eventually("the bridge's own child ended",
                                      [&] { return testing::process_ended(sleeper); }));
      EXPECT_TRUE(testing::eventually("the threads back to their number before",
                                      [&] { return testing::thread_count() == threads; }));
      EXPECT_EQ(failure(t.call(nullptr).get()), t.not_started);
    }
  }
}

TEST_F(AgentCommandsTest, FfmpegFromThePathOrFromTheToolPackage) {
  const std::string id = folder("p");
  ASSERT_OK(start(id));
  EXPECT_EQ(report(id)["env"]["PATH"], std::string(std::getenv("PATH")));  // which found it: PATH unchanged
  agent_stop(folders_, agent_, key_, id);

  testing::ScopedEnv no_ffmpeg("PATH", "/usr/bin:/bin");
  const fs::path package = home_.path() / ".local/share/ru.mirtel.app/bin/ffmpeg";
  fs::create_directories(package);
  std::ofstream(package / ".ok") << "x";
  ASSERT_OK(start(id));
  EXPECT_EQ(report(id)["env"]["PATH"], package.string() + ":/usr/bin:/bin");
}

// Callers on several threads wait for their replies at once, each reading the output in turn
// while the I/O thread reads it in between; held requests are answered later by the I/O thread.
TEST_F(AgentCommandsTest, CallsFromManyThreadsEachGetTheirOwnReply) {
  const std::string id = folder("p");
  ASSERT_OK(start(id));
  constexpr int callers = 4, calls = 250, holds = 20;
  std::vector<testing::Pending<CommandResult>> held;
  for (int i = 0; i < holds; ++i) held.push_back(call(id, {{"do", "hold"}, {"n", i}}));
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < calls; ++i) {
        const int n = t * calls + i;
        const json reply = value(call(id, {{"n", n}}).get());
        const json line = json::parse(reply.value("line", "null"), nullptr, false);
        right += line.is_object() && line.value("n", -1) == n && line["id"] == reply["id"];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(right, callers * calls);
  EXPECT_EQ(value(call(id, {{"do", "flush"}}).get())["flushed"], true);
  for (auto& h : held) EXPECT_EQ(value(h.get())["flushed"], true);
}

TEST_F(AgentCommandsTest, ProcessThatStopsReadingDoesNotHoldUpStops) {
  const std::string deaf = folder("deaf", "deaf");
  const std::string other = folder("other");
  ASSERT_OK(start(deaf));
  ASSERT_OK(start(other));
  const int pid = testing::child_working_in(fs::canonical(home_.path() / "deaf"));
  ASSERT_NE(pid, 0);

  const std::string big(1 << 20, 'x');
  std::vector<testing::Pending<CommandResult>> stuck;
  for (int i = 0; i < 4; ++i) stuck.push_back(call(deaf, {{"pad", big}}));
  ASSERT_TRUE(
      testing::eventually("four requests waiting on the deaf bridge", [&] { return waiting_on(deaf) == 4; }));
  ASSERT_TRUE(testing::eventually("the bridge's input pipe full",
                                  [&] { return testing::full_input_pipe_bytes(pid) > 0; }));

  EXPECT_EQ(value(call(other, nullptr).get())["line"], R"({"id":"r4"})"s);
  // The calls above and both stops return on this thread although the deaf process's lines
  // cannot be written.
  EXPECT_EQ(agent_stop(folders_, agent_, key_, other).text(), "null");
  EXPECT_EQ(agent_stop(folders_, agent_, key_, deaf).text(), "null");
  for (auto& s : stuck) EXPECT_EQ(value(s.get()), end_of_output);
}

// The caller only writes the line: every reply, however quick, is read and answered by the
// process's I/O thread, and a process that floods its output holds up nobody else.
TEST_F(AgentCommandsTest, CallsNeverReadTheBridgeOnTheCallingThread) {
  const std::string id = folder("p");
  const std::string other = folder("other");
  ASSERT_OK(start(id));
  ASSERT_OK(start(other));
  constexpr int quick = 50;
  int answered_here = 0;
  for (int i = 0; i < quick; ++i) {
    auto heard_on = std::make_shared<std::thread::id>();
    auto [deliver, result] = testing::awaited<CommandResult>();
    agent_call(folders_, agent_, key_, id, {{"n", i}}, Answer([heard_on, deliver](CommandResult r) {
                 *heard_on = std::this_thread::get_id();
                 deliver(std::move(r));
               }));
    EXPECT_EQ(value(result.get())["id"], "r" + std::to_string(i));
    answered_here += *heard_on == std::this_thread::get_id();
  }
  EXPECT_EQ(answered_here, 0);

  // The process raises its output pipe to 1 MiB and writes lines that answer nothing; calls
  // made to it meanwhile return, other folders' calls are answered and the stop goes through.
  const int pid = testing::child_working_in(fs::canonical(home_.path() / "p"));
  ASSERT_NE(pid, 0);
  auto flood_answer = call(id, {{"do", "flood"}});
  ASSERT_TRUE(testing::eventually("the flood started: the output pipe grown to 1 MiB",
                                  [&] { return testing::output_pipe_size(pid) == (1 << 20); }));
  auto calls_during_flood = std::async(std::launch::async, [&] {
    std::vector<testing::Pending<CommandResult>> made;
    for (int i = 0; i < 3; ++i) {
      made.push_back(call(id, nullptr));
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    return made;
  });
  const bool returned = calls_during_flood.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!returned) stop_all(agent_);  // lets a caller caught in the flood go
  ASSERT_TRUE(returned) << "calls made during the flood did not return";
  auto made = calls_during_flood.get();
  EXPECT_EQ(value(call(other, nullptr).get())["line"], R"({"id":"r54"})"s);
  EXPECT_EQ(agent_stop(folders_, agent_, key_, id).text(), "null");
  EXPECT_EQ(value(flood_answer.get()), end_of_output);
  for (auto& m : made) EXPECT_EQ(value(m.get()), end_of_output);
}

// A bridge may go on in another process than the one started: a launcher that runs it in the
// background and ends, or a bridge that greets and forks. Its end is the end of its output: it
// is served until it is stopped, and the first process is collected as soon as it ends.
TEST_F(AgentCommandsTest, BridgeThatGoesOnInAnotherProcessIsServedUntilStopped) {
  for (const char* mode : {"launcher", "greet_fork"}) {
    SCOPED_TRACE(mode);
    const std::string id = folder(mode, mode);
    ASSERT_EQ(value(start(id))["shell"], "fixture-shell"s);
    EXPECT_TRUE(
        testing::eventually("the first process collected", [] { return testing::child_pids().empty(); }));
    const json served = report(id);
    ASSERT_TRUE(served.contains("pid")) << served.dump();
    auto held = call(id, {{"do", "hold"}});
    EXPECT_EQ(value(call(id, {{"do", "held"}}).get())["held"], 1);
    EXPECT_EQ(value(start(id))["shell"], ""s) << "a bridge whose output is open runs";
    EXPECT_EQ(agent_stop(folders_, agent_, key_, id).text(), "null");
    EXPECT_EQ(value(held.get()), end_of_output);
    const int pid = served["pid"];
    EXPECT_TRUE(
        testing::eventually("the serving process ended", [&] { return testing::process_ended(pid); }));
  }
}

// Requests that a process does not read are queued up to a bound, further ones are refused
// while it is exceeded, and the queue's memory comes back once the process is stopped.
TEST_F(AgentCommandsTest, UnreadRequestsAreBoundedAndFreedWhenTheProcessEnds) {
  const std::string deaf = folder("deaf", "deaf");
  ASSERT_OK(start(deaf));
  const std::size_t before = testing::resident_bytes();
  const std::string big(1 << 20, 'x');
  std::vector<testing::Pending<CommandResult>> queued;
  std::optional<std::string> refused;
  for (int i = 0; i < 256 && !refused; ++i) {
    auto pending = call(deaf, {{"pad", big}});
    if (pending.ready()) {
      refused = failure(pending.get());
    } else {
      queued.push_back(std::move(pending));
    }
  }
  ASSERT_TRUE(refused.has_value()) << "256 MiB of unread requests were all taken";
  EXPECT_EQ(*refused, "agent busy: too many unread requests");
  EXPECT_LE(queued.size(), 66u);  // the bound of 64 MiB, and what the pipe holds
  EXPECT_EQ(agent_stop(folders_, agent_, key_, deaf).text(), "null");
  for (auto& q : queued) EXPECT_EQ(value(q.get()), end_of_output);
  if (freed_memory_returns) {
    EXPECT_TRUE(testing::eventually("the queued requests' memory back, within 16 MiB of before",
                                    [&] { return testing::resident_bytes() < before + (16 << 20); }));
  }
}

TEST_F(AgentCommandsTest, LongReplyLineDoesNotKeepItsMemory) {
  const std::string id = folder("p");
  ASSERT_OK(start(id));
  EXPECT_EQ(value(call(id, {{"do", "long_junk"}, {"n", 1000}}).get())["after"], "long_junk"s);
  const std::size_t before = testing::resident_bytes();
  EXPECT_EQ(value(call(id, {{"do", "long_junk"}, {"n", 64 << 20}}).get())["after"], "long_junk"s);
  if (freed_memory_returns) {
    EXPECT_TRUE(testing::eventually("the long line's memory back, within 16 MiB of before",
                                    [&] { return testing::resident_bytes() < before + (16 << 20); }));
  }
}

TEST_F(AgentCommandsTest, WaitingStartsHoldNoThread) {
  const std::string id = folder("p");
  // Hold the start lock from a task on the runtime until the gate opens.
  std::atomic<bool> gate_open{false};
  auto held = testing::run_task(app_.runtime().executor(),
                                [](Agent& agent, std::atomic<bool>& open) -> asio::awaitable<int> {
                                  auto guard = co_await agent.start.acquire();
                                  asio::steady_timer tick(co_await asio::this_coro::executor);
                                  while (!open) {
                                    tick.expires_after(std::chrono::milliseconds(5));
                                    co_await tick.async_wait(asio::use_awaitable);
                                  }
                                  co_return 0;
                                }(agent_, gate_open));
  // More waiting starts than the runtime has workers: if each held a thread, the holder could
  // never run again to release the lock.
  std::vector<testing::Pending<CommandResult>> starts;
  for (int i = 0; i < 8; ++i) {
    starts.push_back(
        testing::run_task(app_.runtime().executor(), agent_start(app_, folders_, agent_, key_, id)));
  }
  gate_open = true;
  held.get();
  int started = 0;
  for (auto& s : starts) started += value(s.get())["shell"] == "fixture-shell";
  EXPECT_EQ(started, 1);
}

}  // namespace
}  // namespace mirtel
