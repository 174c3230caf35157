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
#include "base/outcome.h"

namespace mirtel {

// The waiting requests of one process, by request id. Shared by its Session and its I/O thread.
struct PendingReplies {
  std::mutex mutex;
  std::unordered_map<std::string, ReplySender> slots;
  // Set once the process has ended: nothing sent from then on can be answered.
  bool process_gone = false;
};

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

// What every request waiting on a process gets when its output ends.
nlohmann::json end_of_output_reply();

// The request as one compact line with its "id" set (members sorted by name at every depth);
// null counts as an empty object, anything else but an object is refused with "bad request".
Outcome<std::string> request_line(nlohmann::json request, const std::string& id);

// Registers the reply slot, then writes the line (or queues what the pipe does not take now);
// never blocks. A line that cannot be written answers the slot at once with
// BridgeReply::Kind::write_failed; a reply is sent into it later from the process's I/O thread.
void send_request(Session& session, const std::string& id, std::string line, ReplySender sender);

// The body of a process's I/O thread. It routes replies by their text "id" until the output
// ends or a line is not UTF-8, then gives every waiting request the end-of-output reply; it
// writes the lines that the pipe could not take at once. When the process has ended, whatever
// still holds its output, it reads what is left in the pipe, answers every request still
// waiting, collects the process and ends.
void read_replies(LineReader reader, std::shared_ptr<PendingReplies> pending,
                  std::shared_ptr<ChildProcess> child, std::shared_ptr<LineWriter> input);

// Closes the process's input, kills its process group unless it is already collected and lets
// go of its replies. Never waits.
void stop_session(Session session);

}  // namespace mirtel
