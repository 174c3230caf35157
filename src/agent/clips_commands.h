// The commands that run the single clips process.
#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "base/app.h"
#include "base/command.h"
#include "folder/registry.h"

namespace mirtel {

// Starts the clips process unless it runs, in the folder id or else the default folder:
// {"ready":true,"id":…,"root":…,"cores":…}.
asio::awaitable<CommandResult> agent_clips_start(App& app, Folders& folders, Agent& agent, std::string key,
                                                 std::optional<std::string> id);
// Sends req to the clips process; answers with its reply as agent_call does, and runs as a task
// as it does.
void agent_clips_call(Folders& folders, Agent& agent, const std::string& key, nlohmann::json req,
                      Answer answer);
// Stops the clips process; null. Runs on the main thread and never waits for a process.
CommandResult agent_clips_stop(Folders& folders, Agent& agent, const std::string& key);

}  // namespace mirtel
