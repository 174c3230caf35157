// One request from the page to a bridge process, as agent_call and agent_clips_call send it.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/command_reply.h"
#include "agent/session.h"
#include "base/command.h"
#include "folder/key.h"
#include "folder/registry.h"

namespace mirtel {

// Checks the key, numbers the request with prefix and writes it to the session that find gives;
// never blocks. The process's I/O thread answers with the reply; dropped_text answers a request
// whose process ended without replying. find(send) looks the session up under its own lock and
// returns send(session), or the failure to answer with when there is no session.
template <class Find>
void call_bridge(Folders& folders, Agent& agent, const std::string& key, nlohmann::json req, Answer answer,
                 char prefix, const char* dropped_text, Find find) {
  answer_now_or_on_reply(std::move(answer), [&](Answer& later) -> std::optional<CommandResult> {
    if (auto k = check_key(folders, key); !k) return CommandResult::failure(k.error());
    const std::string request_id = prefix + std::to_string(agent.next_id.fetch_add(1));
    auto line = request_line(std::move(req), request_id);  // made before the lock: it may be large
    return find([&](Session& session) -> std::optional<CommandResult> {
      if (!line) return CommandResult::failure(line.error());
      send_request(session, request_id, std::move(*line), answer_on_reply(std::move(later), dropped_text));
      return std::nullopt;
    });
  });
}

}  // namespace mirtel
