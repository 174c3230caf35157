// Turning a bridge reply into a command's answer.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "agent/reply_slot.h"
#include "lib/command.h"

namespace mirtel {

// text as a JSON string, for answers written with a fixed member order.
std::string quoted_json(const std::string& text);

// Waits for the reply with no lock held. A reply is written anew with its members sorted by
// name; a failed write is "agent stopped"; a slot destroyed unanswered is dropped_text.
asio::awaitable<CommandResult> await_bridge_reply(ReplyReceiver receiver, std::string dropped_text);

}  // namespace mirtel
