#include "agent/session.h"

#include <utility>

#include "lib/json_value.h"
#include "lib/utf8.h"

namespace mirtel {

using nlohmann::json;

json end_of_output_reply() { return json{{"ok", false}, {"out", "Error: the local runner stopped."}}; }

Outcome<std::string> request_line(json request, const std::string& id) {
  if (request.is_null()) request = json::object();
  if (!request.is_object()) return fail("bad request");
  request["id"] = id;
  std::string line = request.dump(-1, ' ', false, json::error_handler_t::replace);
  line += '\n';
  return line;
}

ReplyReceiver send_request(Session& session, const std::string& id, std::string line) {
  auto [sender, receiver] = make_reply_slot();
  {
    std::lock_guard lock(session.pending->mutex);
    if (session.pending->process_gone) {
      sender.send({BridgeReply::Kind::write_failed, nullptr});
      return std::move(receiver);
    }
    session.pending->slots.insert_or_assign(id, std::move(sender));
  }
  session.input->write_line(id, std::move(line));
  return std::move(receiver);
}

void read_replies(LineReader reader, std::shared_ptr<PendingReplies> pending, std::shared_ptr<ChildProcess> child) {
  std::string line;
  while (reader.read_line(line) == LineReader::Status::line && is_valid_utf8(line)) {
    std::optional<json> value = parse_json_value(line);
    if (!value || !value->is_object()) continue;
    const auto id = value->find("id");
    if (id == value->end() || !id->is_string()) continue;
    std::lock_guard lock(pending->mutex);
    auto slot = pending->slots.extract(id->get_ref<const std::string&>());
    if (!slot.empty()) slot.mapped().send({BridgeReply::Kind::reply, std::move(*value)});
  }
  reader.close();
  {
    std::lock_guard lock(pending->mutex);
    for (auto& [id, sender] : pending->slots) sender.send({BridgeReply::Kind::reply, end_of_output_reply()});
    pending->slots.clear();
  }
  child->reap_after_exit();
  // A dying process releases its input only after its output, so a line written in between
  // still fits into the pipe; with the process gone it can never be answered.
  {
    std::lock_guard lock(pending->mutex);
    pending->process_gone = true;
    for (auto& [id, sender] : pending->slots) sender.send({BridgeReply::Kind::write_failed, nullptr});
    pending->slots.clear();
  }
}

void stop_session(Session session) {
  // Input first: a line cut short by the kill then counts as stopped, not as failed.
  session.input.reset();
  session.child->kill();
}

}  // namespace mirtel
