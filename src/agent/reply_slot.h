// The one-shot way a bridge reply reaches the one request that waits for it. The handler runs
// on the thread that sends: the process's I/O thread, or the sending thread when the line could
// not be written; so it must not block.
#pragma once

#include <iosfwd>

#include <nlohmann/json.hpp>

#include "base/one_shot.h"

namespace mirtel {

struct BridgeReply {
  enum class Kind {
    reply,         // the process answered (or its output ended): value holds the object
    write_failed,  // the request line could not be written
    input_full,    // refused: too many earlier lines wait unread
    dropped,       // the slot was destroyed unanswered
  };
  Kind kind = Kind::dropped;  // an empty reply is a dropped one
  nlohmann::json value;
};

// How a failed test shows a reply and its kind.
void PrintTo(BridgeReply::Kind kind, std::ostream* os);
void PrintTo(const BridgeReply& reply, std::ostream* os);

// The slot of one pending request: dropping it answers the request as dropped.
using ReplySender = OneShotSender<BridgeReply>;

}  // namespace mirtel
