// A one-shot slot that carries one bridge reply from the reader thread (or the writer) to the
// one request that waits for it. Waiting holds no thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/held_handler.h"

namespace mirtel {

struct BridgeReply {
  enum class Kind {
    reply,         // the process answered (or its output ended): value holds the object
    write_failed,  // the request line could not be written
    dropped,       // the slot was destroyed unanswered
  };
  Kind kind = Kind::dropped;
  nlohmann::json value;
};

namespace detail {
struct ReplySlotState {
  void deliver(BridgeReply reply);

  std::mutex mutex;
  std::optional<BridgeReply> value;
  std::unique_ptr<HeldHandler<BridgeReply>> waiter;
};
}  // namespace detail

class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<detail::ReplySlotState> state) : state_(std::move(state)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  // A sender that goes without sending tells its receiver so.
  ~ReplySender();

  void send(BridgeReply reply);

 private:
  std::shared_ptr<detail::ReplySlotState> state_;
};

class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<detail::ReplySlotState> state) : state_(std::move(state)) {}
  // Resumes on the awaiting coroutine's executor once the sender has sent or gone.
  asio::awaitable<BridgeReply> wait() const;

 private:
  std::shared_ptr<detail::ReplySlotState> state_;
};

std::pair<ReplySender, ReplyReceiver> make_reply_slot();

}  // namespace mirtel
