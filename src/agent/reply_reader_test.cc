#include "agent/reply_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace mirtel {
namespace {

using nlohmann::json;

const json end_of_output = {{"ok", false}, {"out", "Error: the local runner stopped."}};

// A reply reader on a pipe the test writes into; no I/O thread runs, so only the calls made
// here read.
class ReplyReaderTest : public ::testing::Test {
 protected:
  struct Heard {
    bool done = false;
    std::thread::id thread;
    BridgeReply reply;
  };

  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    write_end_.reset(fds[1]);
    auto opened = ReplyReader::open(LineReader(UniqueFd(fds[0])), pending_);
    ASSERT_TRUE(opened.ok()) << opened.error();
    replies_ = std::move(*opened);
  }

  // A waiting request whose slot records what it heard and on which thread.
  std::shared_ptr<Heard> waiting(const std::string& id) {
    auto heard = std::make_shared<Heard>();
    std::lock_guard lock(pending_->mutex);
    pending_->slots.emplace(id, ReplySender([heard](BridgeReply reply) {
                              heard->thread = std::this_thread::get_id();
                              heard->reply = std::move(reply);
                              heard->done = true;
                            }));
    return heard;
  }

  void write(const std::string& bytes) {
    ASSERT_EQ(::write(write_end_.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // The I/O thread asks for the fd to watch between its waits, not while a writer holds a claim.
  bool watch_readable(int timeout_ms, int watched = -1) {
    pollfd fd{watched < 0 ? replies_->fd_to_watch() : watched, POLLIN, 0};
    return ::poll(&fd, 1, timeout_ms) == 1;
  }

  UniqueFd write_end_;
  std::shared_ptr<PendingReplies> pending_ = std::make_shared<PendingReplies>();
  std::shared_ptr<ReplyReader> replies_;
};

TEST_F(ReplyReaderTest, WaitingWriterRoutesTheRepliesOnItsOwnThread) {
  auto a = waiting("a");
  auto b = waiting("b");
  write("{\"id\":\"b\",\"n\":2}\nnot json\n{\"id\":\"a\",\"n\":1}\n");
  ReplyReader::claim(replies_).await_reply("a");
  ASSERT_TRUE(a->done);
  ASSERT_TRUE(b->done);
  EXPECT_EQ(a->thread, std::this_thread::get_id());
  EXPECT_EQ(b->thread, std::this_thread::get_id());
  EXPECT_EQ(a->reply.value, json({{"id", "a"}, {"n", 1}}));
  EXPECT_EQ(b->reply.value, json({{"id", "b"}, {"n", 2}}));
}

// The writer claims the output before it writes its line: a reply that comes before it starts
// to wait does not wake the I/O thread, and is routed by the writer.
TEST_F(ReplyReaderTest, ReplyThatComesBeforeTheWriterWaitsIsLeftToTheWriter) {
  auto a = waiting("a");
  const int watched = replies_->fd_to_watch();
  ReplyReader::Claim claim = ReplyReader::claim(replies_);
  write("{\"id\":\"a\"}\n");
  EXPECT_FALSE(watch_readable(0, watched));
  claim.await_reply("a");
  ASSERT_TRUE(a->done);
  EXPECT_EQ(a->thread, std::this_thread::get_id());
  EXPECT_EQ(a->reply.value, json({{"id", "a"}}));
}

// A reply that comes after the writer stopped waiting reaches the I/O thread's watch.
TEST_F(ReplyReaderTest, ReplyAfterTheWaitRanOutIsSeenByTheIoThread) {
  auto a = waiting("a");
  ReplyReader::claim(replies_).await_reply("a");
  EXPECT_FALSE(a->done);
  EXPECT_FALSE(watch_readable(0));
  write("{\"id\":\"a\"}\n");
  ASSERT_TRUE(watch_readable(10'000));
  replies_->read();
  ASSERT_TRUE(a->done);
  EXPECT_EQ(a->reply.value, json({{"id", "a"}}));
}

// Whoever reads the end answers every waiting request; the I/O thread then stops watching.
TEST_F(ReplyReaderTest, OutputThatEndsWhileTheWriterWaitsAnswersEveryRequest) {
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
    ReplyReader::claim(replies_).await_reply("a");
    for (const auto& heard : {a, b}) {
      ASSERT_TRUE(heard->done);
      EXPECT_EQ(heard->reply.kind, BridgeReply::Kind::reply);
      EXPECT_EQ(heard->reply.value, end_of_output);
    }
    EXPECT_EQ(replies_->fd_to_watch(), -1);
    auto c = waiting("c");
    ReplyReader::claim(replies_).await_reply("c");
    replies_->finish();
    EXPECT_FALSE(c->done) << "nothing is read after the end; the process's end answers it";
  }
}

}  // namespace
}  // namespace mirtel
