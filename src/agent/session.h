// One running bridge process and the line protocol spoken with it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "agent/child_process.h"
#include "agent/line_reader.h"
#include "agent/line_writer.h"
#include "agent/reply_slot.h"
#include "lib/outcome.h"

namespace mirtel {

// The waiting requests of one process, by request id. Shared by its Session, its reader thread
// and its writer thread; slots still here when the last of them lets go are destroyed unanswered.
struct PendingReplies {
  std::mutex mutex;
  std::unordered_map<std::string, ReplySender> slots;
  // Set once the process has ended after its output: nothing sent from then on can be answered.
  bool process_gone = false;
};

struct Session {
  std::shared_ptr<ChildProcess> child;
  std::shared_ptr<PendingReplies> pending;
  std::unique_ptr<LineWriter> input;  // the process's standard input
};

// What every request waiting on a process gets when its output ends.
nlohmann::json end_of_output_reply();

// The request as one compact line with its "id" set (members sorted by name at every depth);
// null counts as an empty object, anything else but an object is refused with "bad request".
Outcome<std::string> request_line(nlohmann::json request, const std::string& id);

// Registers the reply slot, then queues the line. A line that cannot be written answers the
// slot with BridgeReply::Kind::write_failed.
ReplyReceiver send_request(Session& session, const std::string& id, std::string line);

// The reader thread's body: routes replies by their text "id" until the output ends or a line
// is not UTF-8, then gives every waiting request the end-of-output reply and collects the
// process once it has ended.
void read_replies(LineReader reader, std::shared_ptr<PendingReplies> pending, std::shared_ptr<ChildProcess> child);

// Closes the process's input, kills it unless it is already collected and lets go of its
// replies. Never waits.
void stop_session(Session session);

}  // namespace mirtel
