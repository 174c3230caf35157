/*
 * Tests invoke_handler against a fake app holding folder, awake and agent state, and tests
 * RouteTable lookup on its own. Commands run in place must answer before invoke_handler returns,
 * while task commands answer later from another thread. The file replaces the global operator new
 * and delete so that one thread can count the blocks it frees during a single call. This lets a
 * test compare the frees for small and very large arguments. SetUp installs Folders with the test
 * key, Awake and Agent before each test.
 */
#include "lib/dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <new>
#include <optional>
#include <thread>

#include "agent/agent.h"
#include "awake/awake.h"
#include "eventually.h"
#include "expect_ok.h"
#include "fake_app.h"
#include "folder/registry.h"
#include "lib/route_table.h"

// Counts the blocks freed on a thread while it asks for it, to tell work that grows with the
// arguments from work that does not.
namespace {
// These are thread-local, so frees on runtime worker threads never reach the count kept for the
// thread under test.
thread_local bool counting_frees = false;
thread_local std::size_t frees = 0;
}  // namespace

// A zero-size request asks malloc for one byte so it still gets a distinct block, and an
// allocation failure throws bad_alloc.
void* operator new(std::size_t size) {
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Only non-null frees made while this thread has counting_frees set are counted.
void operator delete(void* p) noexcept {
  if (p && counting_frees) ++frees;
  std::free(p);
}
// Sized delete forwards to the unsized one, so both kinds of free are counted.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace mirtel {
namespace {

using nlohmann::json;

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry starts empty, and key is what check_key compares each call's key against.
    app.states().manage(std::make_unique<Folders>(key, RegistryMap{}));
    app.states().manage(std::make_unique<Awake>(app.context().keep_awake_program));
    app.states().manage(std::make_unique<Agent>());
  }

  // Calls the dispatcher; the answer, if any came before it returned, lands in answered. A call
  // it does not take must come back unanswered by any command (only dropped).
  bool call(std::string name, CommandBody body) {
    // The previous answer is cleared first, so an earlier call's answer cannot pass for this one.
    answered.reset();
    CommandCall c{
        std::move(name), std::move(body), {}, Answer([this](CommandResult r) { answered = std::move(r); })};
    const bool taken = invoke_handler(app, std::move(c));
    if (!taken && answered) {
      EXPECT_EQ(answered->kind(), CommandResult::Kind::failure);
      EXPECT_EQ(answered->text(), "command dropped without an answer");
    }
    return taken;
  }

  // Wrong keys in the cases come from this one, either by replacing its first character with 'f'
  // or by dropping its last character.
  const std::string key = "00112233445566778899aabbccddeeff";
  testing::TempDir home;
  testing::FakeApp app{home.path()};
  std::optional<CommandResult> answered;
};

// This route body does nothing; it is used to build tables without real commands.
void no_run(App&, CommandCall&) {}

TEST(RouteTable, ReachesExactlyAsFarAsTheLongestName) {
  const std::string longest(40, 'x');  // far longer than any command name of the program
  const Route first[] = {{"a", no_run}, {"agent_clips_start", no_run}};
  const Route second[] = {{longest, no_run}};
  const RouteTable table{first, second};
  for (std::string_view name :
       {std::string_view("a"), std::string_view("agent_clips_start"), std::string_view(longest)}) {
    const Route* found = table.find(name);
    ASSERT_NE(found, nullptr) << name;
    EXPECT_EQ(found->name, name);
  }
  // These sizes miss every name: empty, 2 of 'a' next to "a", 39 and 41 next to the 40-character
  // name, and 4096 far beyond it.
  for (std::size_t size : {0, 2, 39, 41, 4096}) {
    EXPECT_EQ(table.find(std::string(size, size == 2 ? 'a' : 'x')), nullptr) << size;
  }
  EXPECT_EQ(RouteTable{}.find(""), nullptr);
  EXPECT_EQ(RouteTable{}.find("folder_read"), nullptr);
}

TEST_F(DispatcherTest, UnknownNamesAreNotTaken) {
  // Near misses must all be refused: one character short, a trailing space, other letter case,
  // extra suffixes and a bare prefix.
  for (const char* name : {"", "agent_awak", "agent_awake ", "Agent_awake", "AGENT_AWAKE", "agent_awakex1234",
                           "agent_awakex12345", "agent_clips_startx", "folder_"}) {
    EXPECT_FALSE(call(name, json{{"key", key}, {"on", false}})) << name;
  }
}

// The arguments are read before the key is checked, so a wrong key with "on" missing fails on `on`
// rather than with forbidden. A right key with on false answers the JSON text null.
TEST_F(DispatcherTest, InPlaceCommandAnswersBeforeReturning) {
  struct Case {
    json args;
    std::string answer;  // JSON text, or "!" + failure text fragment
  } cases[] = {
      {{{"key", key}, {"on", false}}, "null"},
      {{{"key", "f" + key.substr(1)}, {"on", false}}, "!forbidden"},
      {{{"key", key.substr(0, 31)}, {"on", false}}, "!forbidden"},
      {{{"on", false}}, "!`key`"},
      {{{"key", nullptr}, {"on", false}}, "!`key`"},
      {{{"key", 5}, {"on", false}}, "!`key`"},
      {{{"key", "wrong"}}, "!`on`"},
      {{{"key", key}, {"on", "yes"}}, "!`on`"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(call("agent_awake", c.args));
    ASSERT_TRUE(answered.has_value()) << c.args.dump();
    if (c.answer[0] == '!') {
      EXPECT_EQ(answered->kind(), CommandResult::Kind::failure) << c.args.dump();
      EXPECT_NE(answered->text().find(c.answer.substr(1)), std::string::npos) << answered->text();
    } else {
      EXPECT_EQ(answered->kind(), CommandResult::Kind::json);
      EXPECT_EQ(answered->text(), c.answer);
    }
  }
}

// A command run in place answers on the main thread; the arguments it leaves behind, however
// large, are not freed there.
TEST_F(DispatcherTest, InPlaceCommandsFreeAsMuchWhateverTheArgumentsHold) {
  // Adds values entries of two-field objects under "pad", a key none of the cases asks for, so
  // only the size of the leftover arguments changes.
  auto padded = [](json args, std::size_t values) {
    json pad = json::array();
    for (std::size_t i = 0; i < values; ++i)
      pad.push_back({{"n", i}, {"s", "some text longer than the short form"}});
    args["pad"] = std::move(pad);
    return args;
  };
  // Counting covers invoke_handler alone; the CommandCall is built before counting starts.
  auto frees_during = [this](const char* name, json args) {
    CommandCall c{name, std::move(args), {}, Answer([this](CommandResult r) { answered = std::move(r); })};
    answered.reset();
    frees = 0;
    counting_frees = true;
    const bool taken = invoke_handler(app, std::move(c));
    counting_frees = false;
    EXPECT_TRUE(taken) << name;
    EXPECT_TRUE(answered.has_value()) << name;
    return frees;
  };
  struct Case {
    const char* name;
    json args;
  } cases[] = {
      {"agent_awake", {{"key", key}, {"on", false}}},
      {"agent_awake", {{"key", "f" + key.substr(1)}, {"on", false}}},
      {"agent_awake", {{"key", key}}},
      {"folder_forget", {{"key", key}, {"id", "none"}}},
  };
  for (const auto& c : cases) {
    const std::size_t small = frees_during(c.name, padded(c.args, 10));
    // Going from 10 pad entries to 100,000, the call may free at most 8 more blocks. So the
    // leftover arguments are not freed on this thread during the call.
    const std::size_t large = frees_during(c.name, padded(c.args, 100'000));
    EXPECT_LE(large, small + 8) << c.name << " " << c.args.dump();
  }
}

// Each case fails in one of two ways: at the key or argument check, or because the agent or clips
// are not started. Every failure must still arrive through the Answer rather than during the call.
TEST_F(DispatcherTest, TaskCommandAnswersOnlyAfterReturning) {
  struct Case {
    std::string name;
    json args;
    std::string failure;
  } cases[] = {
      {"folder_check", {{"key", "f" + key.substr(1)}, {"id", "nope"}}, "forbidden"},
      {"folder_check", {{"key", key}}, "`id`"},
      {"folder_check", {{"id", "nope"}}, "`key`"},
      {"agent_call", {{"key", "f" + key.substr(1)}, {"id", "nope"}, {"req", nullptr}}, "forbidden"},
      {"agent_call", {{"key", key}, {"id", "nope"}, {"req", nullptr}}, "agent not started"},
      {"agent_call", {{"key", key}, {"id", "nope"}}, "`req`"},
      {"agent_clips_call", {{"key", key}, {"req", nullptr}}, "clips not started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    // The task answers from a runtime worker, never from inside the dispatcher's call.
    std::promise<CommandResult> done;
    std::thread::id answered_on;
    // The Answer records the thread it ran on and then fulfils the promise the test waits on.
    CommandCall call{c.name, c.args, {}, Answer([&](CommandResult r) {
                       answered_on = std::this_thread::get_id();
                       done.set_value(std::move(r));
                     })};
    EXPECT_TRUE(invoke_handler(app, std::move(call)));
    auto future = done.get_future();
    // The wait is bounded by testing::default_wait, so a lost answer fails the test instead of
    // hanging it.
    ASSERT_EQ(future.wait_for(testing::default_wait), std::future_status::ready)
        << c.name << ": waiting for the answer";
    const CommandResult r = future.get();
    // The answer must come from a thread other than the one that called invoke_handler.
    EXPECT_NE(answered_on, std::this_thread::get_id());
    EXPECT_EQ(r.kind(), CommandResult::Kind::failure);
    EXPECT_NE(r.text().find(c.failure), std::string::npos) << r.text();
  }
}

// The call is still taken and answered in place, because the first argument read refuses the raw
// body.
TEST_F(DispatcherTest, ArgumentsAsRawBytesAreRefusedNamingTheFirstKey) {
  ASSERT_TRUE(call("agent_awake", Bytes{1, 2}));
  ASSERT_TRUE(answered.has_value());
  EXPECT_NE(answered->text().find("`key`"), std::string::npos);
  EXPECT_NE(answered->text().find("agent_awake"), std::string::npos);
}

}  // namespace
}  // namespace mirtel
