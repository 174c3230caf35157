// The replies of one bridge process: its waiting requests and the reading of its output, which
// only the process's I/O thread does.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/line_reader.h"
#include "agent/reply_slot.h"

namespace mirtel {

// The waiting requests of one process, by request id. Shared by its Session and its I/O thread.
struct PendingReplies {
  std::mutex mutex;
  std::unordered_map<std::string, ReplySender> slots;
  // Set once the process has ended: nothing sent from then on can be answered.
  bool process_gone = false;
};

std::optional<ReplySender> take_slot(PendingReplies& pending, const std::string& id);
// Every waiting request's slot; with gone, nothing can be registered from then on.
std::vector<std::pair<std::string, ReplySender>> take_all_slots(PendingReplies& pending, bool gone);

// What every request waiting on a process gets when its output ends.
nlohmann::json end_of_output_reply();

class ReplyReader {
 public:
  // Reads per turn at most this many buffers, so a process that keeps its pipe full never keeps
  // its I/O thread from its other work.
  static constexpr int reads_per_turn = 64;

  ReplyReader(LineReader output, std::shared_ptr<PendingReplies> pending)
      : output_(std::move(output)), pending_(std::move(pending)) {}
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // What to wait on for output, or -1 once it has ended (its pipe is closed then).
  int fd_to_watch() const { return output_.is_open() ? output_.fd() : -1; }
  // One turn: reads and routes what is there. Once the output ends (or a line is not UTF-8),
  // every waiting request gets the end-of-output reply.
  void read();

 private:
  // false once the output has ended.
  bool read_turn();
  // Routes the line just taken to the request it answers; false when it is not UTF-8, which ends
  // the reading. Unusable lines are skipped, whatever makes them so.
  bool route_reply();
  void end();

  LineReader output_;
  const std::shared_ptr<PendingReplies> pending_;
  std::string line_;
};

}  // namespace mirtel
