#include "agent/session.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "base/json_value.h"
#include "base/utf8.h"

namespace mirtel {

using nlohmann::json;

namespace {

std::optional<ReplySender> take_slot(PendingReplies& pending, const std::string& id) {
  std::lock_guard lock(pending.mutex);
  auto node = pending.slots.extract(id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

// Every waiting request's slot; with gone, nothing can be registered from then on.
std::vector<std::pair<std::string, ReplySender>> take_all_slots(PendingReplies& pending, bool gone) {
  std::vector<std::pair<std::string, ReplySender>> taken;
  std::lock_guard lock(pending.mutex);
  pending.process_gone = pending.process_gone || gone;
  taken.reserve(pending.slots.size());
  for (auto& [id, sender] : pending.slots) taken.emplace_back(id, std::move(sender));
  pending.slots.clear();
  return taken;
}

// Routes one reply line to the request it answers; false when the line is not UTF-8, which
// ends the reading. Unusable lines are skipped, whatever makes them so.
bool route_reply(const std::string& line, PendingReplies& pending) {
  if (!is_valid_utf8(line)) return false;
  try {
    std::optional<json> value = parse_json_value(line);
    if (!value || !value->is_object()) return true;
    const auto id = value->find("id");
    if (id == value->end() || !id->is_string()) return true;
    if (auto slot = take_slot(pending, id->get_ref<const std::string&>())) {
      slot->send({BridgeReply::Kind::reply, std::move(*value)});
    }
  } catch (const std::exception&) {
    // Too large to hold: skipped like any other unusable line.
  }
  return true;
}

// One process's I/O thread: its output, the rest of the lines its input could not take at once,
// and its end.
class BridgeIo {
 public:
  BridgeIo(LineReader reader, std::shared_ptr<PendingReplies> pending, std::shared_ptr<ChildProcess> child,
           std::shared_ptr<LineWriter> input)
      : reader_(std::move(reader)),
        pending_(std::move(pending)),
        child_(std::move(child)),
        input_(std::move(input)) {}

  void run() {
    // Bytes that came together with the greeting are in the buffer already.
    if (!read_output()) end_output();
    for (bool ended = false; !ended;) {
      pollfd fds[4] = {
          {child_->ended_fd(), POLLIN, 0},
          {input_->wake_fd(), POLLIN, 0},
          {reader_.is_open() ? reader_.fd() : -1, POLLIN, 0},
          {input_->fd_with_queued_lines(), POLLOUT, 0},
      };
      if (::poll(fds, 4, -1) < 0) {
        if (errno == EINTR || errno == ENOMEM) continue;
        break;  // cannot wait any more: finish as if the process had ended
      }
      if (fds[1].revents != 0) input_->clear_wake();
      if (fds[3].revents != 0) {
        for (const std::string& tag : input_->write_queued()) fail_write(tag);
      }
      if (fds[2].revents != 0 && !read_output()) end_output();
      ended = fds[0].revents != 0;
    }
    // What the process wrote before it ended is in the pipe by now, whoever else holds it open.
    if (reader_.is_open()) {
      reader_.writer_ended();
      read_output();
      end_output();
    }
    child_->reap_after_exit();
    const std::vector<std::string> unwritten = input_->close();
    for (auto& [id, sender] : take_all_slots(*pending_, true)) {
      const bool written = std::find(unwritten.begin(), unwritten.end(), id) == unwritten.end();
      sender.send({written ? BridgeReply::Kind::dropped : BridgeReply::Kind::write_failed, nullptr});
    }
  }

 private:
  // Reads and routes what is there; false once the output has ended or cannot be read.
  bool read_output() {
    if (!route_lines()) return false;
    for (;;) {
      switch (reader_.fill()) {
        case LineReader::Status::line: break;
        case LineReader::Status::none: return true;
        case LineReader::Status::end:
          if (reader_.take_rest(line_) == LineReader::Status::line) route_reply(line_, *pending_);
          return false;
        default: return false;
      }
      if (!route_lines()) return false;
      // A short read emptied the pipe: wait for more rather than ask again.
      if (!reader_.may_hold_more()) return true;
    }
  }

  // Routes the complete lines read so far; false when one ends the reading.
  bool route_lines() {
    for (LineReader::Status s; (s = reader_.take_line(line_)) != LineReader::Status::none;) {
      if (s == LineReader::Status::line && !route_reply(line_, *pending_)) return false;
    }
    return true;
  }

  void end_output() {
    reader_.close();
    for (auto& [id, sender] : take_all_slots(*pending_, false)) {
      sender.send({BridgeReply::Kind::reply, end_of_output_reply()});
    }
  }

  void fail_write(const std::string& id) {
    if (auto slot = take_slot(*pending_, id)) slot->send({BridgeReply::Kind::write_failed, nullptr});
  }

  LineReader reader_;
  std::shared_ptr<PendingReplies> pending_;
  std::shared_ptr<ChildProcess> child_;
  std::shared_ptr<LineWriter> input_;
  std::string line_;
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

json end_of_output_reply() { return json{{"ok", false}, {"out", "Error: the local runner stopped."}}; }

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
  if (!session.pending->process_gone) {
    auto [slot, added] = session.pending->slots.insert_or_assign(id, std::move(sender));
    if (session.input->write_line(id, std::move(line))) return;
    sender = std::move(slot->second);
    session.pending->slots.erase(slot);
  }
  lock.unlock();
  sender.send({BridgeReply::Kind::write_failed, nullptr});
}

void read_replies(LineReader reader, std::shared_ptr<PendingReplies> pending,
                  std::shared_ptr<ChildProcess> child, std::shared_ptr<LineWriter> input) {
  BridgeIo(std::move(reader), std::move(pending), std::move(child), std::move(input)).run();
}

void stop_session(Session session) {
  // Input first: a line cut short by the kill then counts as stopped, not as failed.
  session.close_input();
  session.child->kill();
}

}  // namespace mirtel
