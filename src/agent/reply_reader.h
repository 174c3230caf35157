// The replies of one bridge process: its waiting requests and the reading of its output. The
// output is read by the process's I/O thread and, for a moment around the writing of a request,
// by the thread that writes it, which then answers that request itself instead of waking the I/O
// thread and having it hand the answer back.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/line_reader.h"
#include "agent/reply_slot.h"
#include "base/outcome.h"
#include "base/unique_fd.h"

namespace mirtel {

// The waiting requests of one process, by request id. Shared by its Session, its I/O thread and
// its ReplyReader.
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
  using Clock = std::chrono::steady_clock;
  // How long the writing thread waits for its reply, and how long it does not wait again on
  // this process after a wait ran out: each process that answers slowly costs the writing
  // thread at most 1% of its time.
  static constexpr std::chrono::microseconds brief_wait{1000};
  static constexpr std::chrono::milliseconds pause_after_slow_reply{100};

  // Fails with the system's text when the output cannot be watched.
  static Outcome<std::shared_ptr<ReplyReader>> open(LineReader output,
                                                    std::shared_ptr<PendingReplies> pending);
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // I/O thread: what to wait on for output, or -1 once it has ended (its pipe is closed then).
  int fd_to_watch();
  // I/O thread: reads and routes what is there. Once the output ends (or a line is not UTF-8),
  // every waiting request gets the end-of-output reply.
  void read();
  // I/O thread, once the process has ended: reads only what is left in the pipe, whoever else
  // still holds it open, then ends the output.
  void finish();

  // The hold a writing thread takes on the output just before it writes a request, so that a
  // quick reply wakes only that thread and is read and routed there (the I/O thread does not
  // watch the output meanwhile). Empty while the I/O thread is reading, once the output has
  // ended, or while waits are paused after a slow reply; letting go watches the output again.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept = default;
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() { release(); }

    // Reads and routes replies until request id is answered or brief_wait has passed, then
    // lets go. Does nothing when empty.
    void await_reply(const std::string& id);

   private:
    friend class ReplyReader;
    Claim(std::shared_ptr<ReplyReader> reader, std::unique_lock<std::mutex> lock);
    void release();

    std::shared_ptr<ReplyReader> reader_;
    std::unique_lock<std::mutex> lock_;
  };
  static Claim claim(const std::shared_ptr<ReplyReader>& reader);

 private:
  using Routed = std::vector<std::pair<ReplySender, BridgeReply>>;
  ReplyReader(LineReader output, std::shared_ptr<PendingReplies> pending, UniqueFd watch)
      : output_(std::move(output)), pending_(std::move(pending)), watch_(std::move(watch)) {}
  void set_watched(bool watched);
  void wait_locked(const std::string& id, Routed& routed);
  // Reads and routes what is there into routed; false once the output has ended.
  bool read_locked(Routed& routed);
  bool route_lines(Routed& routed);
  // Routes the line just taken to the request it answers; false when it is not UTF-8, which ends
  // the reading. Unusable lines are skipped, whatever makes them so.
  bool route_reply(Routed& routed);
  void end_locked(Routed& routed);
  // Answers outside the lock: a handler may start another request on this process.
  static void send_all(Routed& routed);

  std::mutex mutex_;
  LineReader output_;
  const std::shared_ptr<PendingReplies> pending_;
  const UniqueFd watch_;  // an epoll set holding the output while it is watched
  bool ended_ = false;
  Clock::time_point waits_paused_until_{};
  std::string line_;
};

}  // namespace mirtel
