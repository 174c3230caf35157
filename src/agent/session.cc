#include "agent/session.h"

#include <poll.h>

#include <cerrno>
#include <unordered_set>
#include <utility>
#include <vector>

namespace mirtel {

using nlohmann::json;

namespace {

// One process's I/O thread: its output, the rest of the lines its input could not take at once,
// and its end.
class BridgeIo {
 public:
  BridgeIo(std::unique_ptr<ReplyReader> replies, std::shared_ptr<PendingReplies> pending,
           std::shared_ptr<ChildProcess> child, std::shared_ptr<LineWriter> input)
      : replies_(std::move(replies)),
        pending_(std::move(pending)),
        child_(std::move(child)),
        input_(std::move(input)) {}

  void run() {
    // Bytes that came together with the greeting are in the buffer already.
    replies_->read();
    bool collected = false;
    while (replies_->fd_to_watch() >= 0 || !collected) {
      pollfd fds[4] = {
          {collected ? -1 : child_->ended_fd(), POLLIN, 0},
          {input_->wake_fd(), POLLIN, 0},
          {replies_->fd_to_watch(), POLLIN, 0},
          {input_->fd_with_queued_lines(), POLLOUT, 0},
      };
      if (::poll(fds, 4, -1) < 0) {
        if (errno == EINTR || errno == ENOMEM) continue;
        break;  // cannot wait any more: finish as if the process had ended
      }
      if (fds[1].revents != 0) {
        input_->clear_wake();
        input_->drop_if_closed();
      }
      if (fds[3].revents != 0) {
        for (const std::string& tag : input_->write_queued()) fail_write(tag);
      }
      if (fds[2].revents != 0) replies_->read();
      if (fds[0].revents != 0) collected = child_->collect();
    }
    child_->finished();
    const std::vector<std::string> tags = input_->unwritten_tags();
    const std::unordered_set<std::string> unwritten(tags.begin(), tags.end());
    for (auto& [id, sender] : take_all_slots(*pending_, true)) {
      const bool written = !unwritten.contains(id);
      sender.send({written ? BridgeReply::Kind::dropped : BridgeReply::Kind::write_failed, nullptr});
    }
  }

 private:
  void fail_write(const std::string& id) {
    if (auto slot = take_slot(*pending_, id)) slot->send({BridgeReply::Kind::write_failed, nullptr});
  }

  std::unique_ptr<ReplyReader> replies_;
  std::shared_ptr<PendingReplies> pending_;
  std::shared_ptr<ChildProcess> child_;
  std::shared_ptr<LineWriter> input_;
};

}  // namespace

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    close_input();
    child = std::move(other.child);
    pending = std::move(other.pending);
    input = std::move(other.input);
  }
  return *this;
}

Outcome<std::string> request_line(json request, const std::string& id) {
  if (request.is_null()) request = json::object();
  if (!request.is_object()) return fail("bad request");
  request["id"] = id;
  std::string line = request.dump(-1, ' ', false, json::error_handler_t::replace);
  line += '\n';
  return line;
}

void send_request(Session& session, const std::string& id, std::string line, ReplySender sender) {
  // The write never blocks, so it is made under the lock: the I/O thread then never sees a slot
  // whose line is neither written, nor queued, nor failed.
  std::unique_lock lock(session.pending->mutex);
  LineWriter::Result result = LineWriter::Result::failed;
  if (!session.pending->process_gone) {
    auto [slot, added] = session.pending->slots.insert_or_assign(id, std::move(sender));
    result = session.input->write_line(id, std::move(line));
    if (result == LineWriter::Result::taken) return;
    sender = std::move(slot->second);
    session.pending->slots.erase(slot);
  }
  lock.unlock();
  sender.send(
      {result == LineWriter::Result::full ? BridgeReply::Kind::input_full : BridgeReply::Kind::write_failed,
       nullptr});
}

void run_bridge_io(std::unique_ptr<ReplyReader> replies, std::shared_ptr<PendingReplies> pending,
                   std::shared_ptr<ChildProcess> child, std::shared_ptr<LineWriter> input) {
  BridgeIo(std::move(replies), std::move(pending), std::move(child), std::move(input)).run();
}

void stop_session(Session session) {
  // Input first: a line cut short by the kill then counts as stopped, not as failed.
  session.close_input();
  session.child->kill();
}

}  // namespace mirtel
