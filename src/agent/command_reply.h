// Turning a bridge reply into a command's answer.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "agent/reply_slot.h"
#include "base/command.h"

namespace mirtel {

// text as a JSON string, for answers written with a fixed member order.
std::string quoted_json(const std::string& text);

// A reply is written anew with its members sorted by name; a failed write is "agent stopped", a
// line refused while the process leaves too much unread "agent busy: too many unread requests";
// a slot destroyed unanswered is dropped_text.
CommandResult bridge_answer(BridgeReply reply, const std::string& dropped_text);

// A reply slot that answers the call straight from the thread that sends into it.
ReplySender answer_on_reply(Answer answer, std::string dropped_text);

// Runs send(answer), which either gives the answer now or hands the answer over to a reply slot
// and gives nothing; an exception is answered with its text.
template <class Send>
void answer_now_or_on_reply(Answer answer, Send send) {
  std::optional<CommandResult> now;
  try {
    now = send(answer);
  } catch (const std::exception& e) {
    now = CommandResult::failure(e.what());
  }
  if (now) answer.send(std::move(*now));
}

}  // namespace mirtel
