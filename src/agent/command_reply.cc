/*
 * Maps each way a bridge reply can end onto a command answer. It also wraps an Answer into a
 * ReplySender that sends the mapped result from whichever thread delivers the reply.
 */
#include "agent/command_reply.h"

#include <memory>

namespace mirtel {

std::string quoted_json(const std::string& text) {
  // Indent -1 gives one line, and the replace handler substitutes invalid UTF-8 in text instead of
  // throwing.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

CommandResult bridge_answer(BridgeReply reply, const std::string& dropped_text) {
  switch (reply.kind) {
    case BridgeReply::Kind::reply: return CommandResult::value(reply.value);
    case BridgeReply::Kind::write_failed: return CommandResult::failure("agent stopped");
    case BridgeReply::Kind::input_full: return CommandResult::failure("agent busy: too many unread requests");
    case BridgeReply::Kind::dropped: break;
  }
  // dropped breaks out of the switch, so it lands here, as would any kind not listed.
  return CommandResult::failure(dropped_text);
}

ReplySender answer_on_reply(Answer answer, std::string dropped_text) {
  // The handler must be copyable; the answer is not.
  auto shared = std::make_shared<Answer>(std::move(answer));
  return ReplySender([shared, text = std::move(dropped_text)](BridgeReply reply) {
    shared->send(bridge_answer(std::move(reply), text));
  });
}

}  // namespace mirtel
