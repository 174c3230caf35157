#include "agent/command_reply.h"

namespace mirtel {

std::string quoted_json(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<CommandResult> await_bridge_reply(ReplyReceiver receiver, std::string dropped_text) {
  BridgeReply reply = co_await receiver.wait();
  switch (reply.kind) {
    case BridgeReply::Kind::reply:
      co_return CommandResult::value(reply.value);
    case BridgeReply::Kind::write_failed:
      co_return CommandResult::failure("agent stopped");
    case BridgeReply::Kind::dropped:
      break;
  }
  co_return CommandResult::failure(std::move(dropped_text));
}

}  // namespace mirtel
