#include "agent/reply_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "expect_ok.h"

namespace mirtel {
namespace {

using nlohmann::json;

const json end_of_output = {{"ok", false}, {"out", "Error: the local runner stopped."}};

// A reply reader on a pipe the test writes into; no I/O thread runs, so only the calls made
// here read.
class ReplyReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    write_end_.reset(fds[1]);
    pending_ = std::make_shared<PendingReplies>();
    auto output = LineReader::open(UniqueFd(fds[0]));
    ASSERT_OK(output);
    replies_ = std::make_unique<ReplyReader>(std::move(*output), pending_);
  }

  // A waiting request whose slot records what it heard.
  std::shared_ptr<std::optional<BridgeReply>> waiting(const std::string& id) {
    auto heard = std::make_shared<std::optional<BridgeReply>>();
    std::lock_guard lock(pending_->mutex);
    pending_->slots.emplace(id, ReplySender([heard](BridgeReply reply) { *heard = std::move(reply); }));
    return heard;
  }

  void write(const std::string& bytes) {
    ASSERT_EQ(::write(write_end_.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  UniqueFd write_end_;
  std::shared_ptr<PendingReplies> pending_;
  std::unique_ptr<ReplyReader> replies_;
};

TEST_F(ReplyReaderTest, RepliesReachTheirRequestsInAnyOrder) {
  auto a = waiting("a");
  auto b = waiting("b");
  write("{\"id\":\"b\",\"n\":2}\nnot json\n{\"id\":\"a\",\"n\":1}\n");
  replies_->read();
  ASSERT_TRUE(a->has_value());
  ASSERT_TRUE(b->has_value());
  EXPECT_EQ((*a)->value, json({{"id", "a"}, {"n", 1}}));
  EXPECT_EQ((*b)->value, json({{"id", "b"}, {"n", 2}}));
}

// Whatever ends the reading answers every waiting request; nothing is watched any more.
TEST_F(ReplyReaderTest, EndOfTheOutputAnswersEveryRequest) {
  const std::pair<const char*, std::function<void()>> endings[] = {
      {"a line that is not UTF-8", [&] { write("{\"id\":\"a\",\"x\":\"\xff\"}\n{\"id\":\"a\"}\n"); }},
      {"the end of the output", [&] { write_end_.reset(); }},
  };
  for (const auto& [what, end] : endings) {
    SCOPED_TRACE(what);
    SetUp();
    auto a = waiting("a");
    auto b = waiting("b");
    end();
    replies_->read();
    for (const auto& heard : {a, b}) {
      ASSERT_TRUE(heard->has_value());
      EXPECT_EQ((*heard)->kind, BridgeReply::Kind::reply);
      EXPECT_EQ((*heard)->value, end_of_output);
    }
    EXPECT_EQ(replies_->fd_to_watch(), -1);
  }
}

// Output that keeps a 1 MiB pipe full: one turn of reading ends anyway, so the thread that reads
// also gets to its other work (writing queued lines, noticing the process's end).
TEST_F(ReplyReaderTest, ReadingReturnsWhileTheOutputKeepsComing) {
  ASSERT_GT(::fcntl(write_end_.get(), F_SETPIPE_SZ, 1 << 20), 0);
  ASSERT_EQ(::fcntl(write_end_.get(), F_SETFL, O_NONBLOCK), 0);
  std::atomic<bool> stop{false};
  std::string lines;
  for (int i = 0; i < 4096; ++i) lines += "{\"id\":\"nobody\"}\n";
  auto flood = [&] {
    while (!stop) {
      [[maybe_unused]] const ssize_t n = ::write(write_end_.get(), lines.data(), lines.size());
    }
  };
  std::thread floods[] = {std::thread(flood), std::thread(flood)};
  auto read = std::async(std::launch::async, [&] { replies_->read(); });
  const bool returned = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  stop = true;
  for (auto& f : floods) f.join();
  read.wait();
  EXPECT_TRUE(returned) << "reading went on for as long as the flood lasted";
}

}  // namespace
}  // namespace mirtel
