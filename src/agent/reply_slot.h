// The one-shot way a bridge reply reaches the one request that waits for it. The handler runs
// on the thread that sends: the process's I/O thread for a reply, the sending thread when the
// line could not be written; so it must not block.
#pragma once

#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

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

class ReplySender {
 public:
  using Handler = std::function<void(BridgeReply)>;

  explicit ReplySender(Handler handler) : handler_(std::move(handler)) {}
  ReplySender(ReplySender&& other) noexcept : handler_(std::exchange(other.handler_, nullptr)) {}
  ReplySender& operator=(ReplySender&& other) noexcept;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  // A sender that goes without sending tells its handler so.
  ~ReplySender() { send({}); }

  // Calls the handler; only the first call reaches it.
  void send(BridgeReply reply) {
    if (auto handler = std::exchange(handler_, nullptr)) handler(std::move(reply));
  }

 private:
  Handler handler_;
};

inline ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    send({});
    handler_ = std::exchange(other.handler_, nullptr);
  }
  return *this;
}

}  // namespace mirtel
