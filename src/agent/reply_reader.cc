/*
 * Turns a bridge process's output lines into answers for the requests that wait on it. On each
 * turn read drains complete lines and refills the buffer at most reads_per_turn times. route_reply
 * answers the slot registered under a line's string "id". Slots are taken out of PendingReplies
 * under its mutex and answered outside it. When the output ends or a line is not UTF-8, end closes
 * the pipe and answers every remaining request with the end-of-output reply.
 */
#include "agent/reply_reader.h"

#include <exception>

#include "base/free_memory.h"
#include "base/json_value.h"
#include "base/utf8.h"

namespace mirtel {

using nlohmann::json;

std::optional<ReplySender> take_slot(PendingReplies& pending, const std::string& id) {
  std::lock_guard lock(pending.mutex);
  // extract removes the entry, so a second reply with the same id finds nothing and is dropped.
  auto node = pending.slots.extract(id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::vector<std::pair<std::string, ReplySender>> take_all_slots(PendingReplies& pending, bool gone) {
  std::vector<std::pair<std::string, ReplySender>> taken;
  std::lock_guard lock(pending.mutex);
  // gone is only ever added: a later call with false keeps an earlier true.
  pending.process_gone = pending.process_gone || gone;
  taken.reserve(pending.slots.size());
  for (auto& [id, sender] : pending.slots) taken.emplace_back(id, std::move(sender));
  pending.slots.clear();
  return taken;
}

json end_of_output_reply() { return json{{"ok", false}, {"out", "Error: the local runner stopped."}}; }

void ReplyReader::read() {
  if (output_.is_open() && !read_turn()) end();
}

bool ReplyReader::read_turn() {
  for (int reads = 0;; ++reads) {
    for (LineReader::Status s; (s = output_.take_line(line_)) != LineReader::Status::none;) {
      if (s == LineReader::Status::line && !route_reply()) return false;
    }
    // Checked after the lines are drained, so the buffer just filled is always parsed before the
    // turn returns.
    if (reads == reads_per_turn) return true;
    switch (output_.fill()) {
      case LineReader::Status::line: break;
      case LineReader::Status::none: return true;
      case LineReader::Status::end:
        // A final line without a line feed is still routed before the reading ends.
        if (output_.take_rest(line_) == LineReader::Status::line) route_reply();
        return false;
      default: return false;
    }
  }
}

bool ReplyReader::route_reply() {
  // A long line's buffer goes back after the line, not at the end of the session.
  struct Release {
    std::string& line;
    ~Release() {
      // The destructor runs on every return and on an exception, so a huge line's memory is freed
      // even when the line is skipped.
      if (LineReader::release_if_large(line)) give_back_free_memory();
    }
  } release{line_};
  if (!is_valid_utf8(line_)) return false;
  try {
    std::optional<json> value = parse_json_value(line_);
    // Valid JSON that is not an object, or that has no string id, answers nobody and is skipped.
    if (!value || !value->is_object()) return true;
    const auto id = value->find("id");
    if (id == value->end() || !id->is_string()) return true;
    // Answered outside the lock: a handler may start another request on this process.
    if (auto slot = take_slot(*pending_, id->get_ref<const std::string&>())) {
      slot->send(BridgeReply{BridgeReply::Kind::reply, std::move(*value)});
    }
  } catch (const std::exception&) {
    // Too large to hold: skipped like any other unusable line.
  }
  return true;
}

void ReplyReader::end() {
  output_.close();
  for (auto& [id, sender] : take_all_slots(*pending_, false)) {
    sender.send(BridgeReply{BridgeReply::Kind::reply, end_of_output_reply()});
  }
}

}  // namespace mirtel
