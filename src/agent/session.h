// One running bridge process and the line protocol spoken with it.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/child_process.h"
#include "agent/line_writer.h"
#include "agent/reply_reader.h"
#include "base/outcome.h"

namespace mirtel {

// Destroying a Session closes the process's standard input; it sends no signal.
class Session {
 public:
  Session() = default;
  Session(std::shared_ptr<ChildProcess> child, std::shared_ptr<PendingReplies> pending,
          std::shared_ptr<LineWriter> input)
      : child(std::move(child)), pending(std::move(pending)), input(std::move(input)) {}
  Session(Session&&) noexcept = default;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { close_input(); }

  void close_input() {
    if (input) input->close();
  }

  std::shared_ptr<ChildProcess> child;
  std::shared_ptr<PendingReplies> pending;
  std::shared_ptr<LineWriter> input;  // the process's standard input, shared with its I/O thread
};

// The request as one compact line with its "id" set (members sorted by name at every depth);
// null counts as an empty object, anything else but an object is refused with "bad request".
Outcome<std::string> request_line(nlohmann::json request, const std::string& id);

// Registers the reply slot, then writes the line (or queues what the pipe does not take now);
// never blocks. A line that cannot be written answers the slot at once with
// BridgeReply::Kind::write_failed, one refused because too much waits unread with
// BridgeReply::Kind::input_full; a reply is sent into it later by the process's I/O thread.
void send_request(Session& session, const std::string& id, std::string line, ReplySender sender);

// The body of a process's I/O thread. It routes replies by their text "id" until the output
// ends or a line is not UTF-8, then gives every waiting request the end-of-output reply; it
// writes the lines that the pipe could not take at once, and collects the process as soon as it
// ends. It ends once the output has ended and the process is collected, whichever comes last:
// a bridge may go on in processes it started after it has ended itself.
void run_bridge_io(std::unique_ptr<ReplyReader> replies, std::shared_ptr<PendingReplies> pending,
                   std::shared_ptr<ChildProcess> child, std::shared_ptr<LineWriter> input);

// Closes the process's input, kills its process group unless it has ended entirely and lets go
// of its replies. Never waits.
void stop_session(Session session);

}  // namespace mirtel
