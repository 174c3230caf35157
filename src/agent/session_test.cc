/*
 * Drives a real fixture bridge through a Session. Request lines are checked for their id and key
 * order, then sent and awaited through reply slots. The cases cover routing by id, skipped lines,
 * replies out of order, and how stopping, a line that is not UTF-8 and the process's exit answer
 * the requests still waiting. Each test starts one fixture in SetUp; TearDown stops it if the test
 * still holds it and checks that no child is left.
 */
#include "agent/session.h"

#include <gtest/gtest.h>

#include "agent/bridge_test_support.h"
#include "agent/spawn.h"
#include "expect_ok.h"
#include "fake_app.h"

namespace mirtel {
namespace {

using namespace std::string_literals;

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

// What a waiting request gets, as a reply of kind reply, once the bridge's output ends; the stop,
// bad-line and exit tests all expect it.
const json end_of_output = {{"ok", false}, {"out", "Error: the local runner stopped."}};

TEST(RequestLineTest, IdIsSetAndMembersAreSortedAtEveryDepth) {
  // The third case shows that a caller's own "id" is overwritten. The fourth shows that non-ASCII
  // text stays as raw UTF-8 while a newline is escaped, so the request stays on one line.
  const std::pair<json, std::string> cases[] = {
      {nullptr, "{\"id\":\"r7\"}\n"},
      {json::object(), "{\"id\":\"r7\"}\n"},
      {{{"id", "mine"}, {"b", 1}, {"a", 2}}, "{\"a\":2,\"b\":1,\"id\":\"r7\"}\n"},
      {json::parse(R"({"z":{"y":1,"b":[{"d":1,"c":2}]},"Z":"é\nx"})"),
       "{\"Z\":\"é\\nx\",\"id\":\"r7\",\"z\":{\"b\":[{\"c\":2,\"d\":1}],\"y\":1}}\n"},
  };
  for (const auto& [request, line] : cases) {
    auto made = request_line(request, "r7");
    ASSERT_OK(made);
    EXPECT_EQ(*made, line);
  }
}

TEST(RequestLineTest, OnlyObjectsAndNullAreAccepted) {
  for (const json& request : {json(1), json("x"), json::array(), json(true)}) {
    auto made = request_line(request, "r1");
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), "bad request");
  }
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { session_ = start("").session; }
  void TearDown() override {
    // A test that handed session_ to stop_session leaves it moved from, with a null child, so it
    // is never stopped twice.
    if (session_.child) stop_session(std::move(session_));
    EXPECT_TRUE(testing::no_children_left());
  }

  SpawnedBridge start(const std::string& mode) {
    // The mode is written into the root before the spawn, so the fixture picks its behaviour as it
    // starts; SetUp uses the empty mode.
    testing::set_fixture_mode(root_.path(), mode);
    auto spawned = spawn_bridge(testing::fixture_bridge, "bridge", root_.path(), {}, {});
    if (!spawned) ADD_FAILURE() << spawned.error();
    return std::move(*spawned);
  }

  // Returns the pending reply without waiting for it, so several requests can be outstanding at
  // once.
  testing::Pending<BridgeReply> send(Session& session, const std::string& id, json request) {
    auto line = request_line(std::move(request), id);
    EXPECT_OK(line);
    auto [sender, reply] = testing::awaited_reply();
    send_request(session, id, std::move(*line), std::move(sender));
    return std::move(reply);
  }
  testing::Pending<BridgeReply> send(const std::string& id, json request) {
    return send(session_, id, std::move(request));
  }

  TempDir root_;
  Session session_;
};

TEST_F(SessionTest, ReplyIsTheWholeObjectAndTheFixtureSawTheExactLine) {
  // The fixture echoes the exact line it read, so this one check covers sorted keys, raw UTF-8 and
  // the id that request_line adds.
  const BridgeReply reply = send("r1", {{"b", {{"y", 1}, {"x", 2}}}, {"a", "ü"}}).get();
  ASSERT_EQ(reply.kind, BridgeReply::Kind::reply);
  EXPECT_EQ(reply.value,
            json({{"id", "r1"}, {"line", "{\"a\":\"ü\",\"b\":{\"x\":2,\"y\":1},\"id\":\"r1\"}"}}));
}

TEST_F(SessionTest, UnusableLinesAreSkipped) {
  const BridgeReply reply = send("r1", {{"do", "garbage"}}).get();
  EXPECT_EQ(reply.value, json({{"id", "r1"}, {"after_garbage", true}}));
  EXPECT_EQ(send("r2", {{"x", 1}}).get().value["id"], "r2"s);
}

TEST_F(SessionTest, SecondReplyWithTheSameIdIsSkipped) {
  EXPECT_EQ(send("r1", {{"do", "twice"}}).get().value["n"], 1);
  EXPECT_EQ(send("r2", {}).get().value["id"], "r2"s);
}

TEST_F(SessionTest, RepliesInAnyOrderFindTheirRequests) {
  // hold keeps the replies back until flush, so r1 and r2 are answered after r3 and must still
  // reach their own slots by id.
  auto first = send("r1", {{"do", "hold"}});
  auto second = send("r2", {{"do", "hold"}});
  EXPECT_TRUE(send("r3", {{"do", "flush"}}).get().value["flushed"]);
  EXPECT_EQ(first.get().value, json({{"id", "r1"}, {"flushed", true}}));
  EXPECT_EQ(second.get().value, json({{"id", "r2"}, {"flushed", true}}));
}

TEST_F(SessionTest, StopWhileWaitingGivesTheEndOfOutputReply) {
  auto waiting = send("r1", {{"do", "silent"}});
  // Waiting for r2 makes sure r1 was written and read before the stop, so r1 can only end with the
  // end-of-output reply.
  EXPECT_EQ(send("r2", {}).get().kind, BridgeReply::Kind::reply);  // r1 has been read by now
  stop_session(std::move(session_));
  const BridgeReply reply = waiting.get();
  EXPECT_EQ(reply.kind, BridgeReply::Kind::reply);
  EXPECT_EQ(reply.value, end_of_output);
  // Also pins the exact text and key order of that reply.
  EXPECT_EQ(reply.value.dump(), R"({"ok":false,"out":"Error: the local runner stopped."})");
}

TEST_F(SessionTest, LineThatIsNotUtf8EndsReading) {
  auto waiting = send("r1", {{"do", "silent"}});
  // The fixture's reply after the bad line is never routed: reading has ended.
  EXPECT_EQ(send("r2", {{"do", "non_utf8"}}).get().value, end_of_output);
  EXPECT_EQ(waiting.get().value, end_of_output);
}

TEST_F(SessionTest, ProcessThatExitsAnswersWaitersThenRefusesWrites) {
  auto waiting = send("r1", {{"do", "silent"}});
  EXPECT_EQ(send("r2", {{"do", "exit"}}).get().value, end_of_output);
  EXPECT_EQ(waiting.get().value, end_of_output);
  // Collection happens on the I/O thread, so the test polls until the child is no longer running
  // before it sends again.
  ASSERT_TRUE(testing::eventually("the bridge process ended", [&] { return !session_.child->running(); }));
  // Once the process has gone, a new request is answered at once with write_failed rather than
  // left waiting.
  EXPECT_EQ(send("r3", {}).get().kind, BridgeReply::Kind::write_failed);
}

}  // namespace
}  // namespace mirtel
