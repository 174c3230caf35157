// The commands that run one bridge process per project folder.
#pragma once

#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/clips_commands.h"  // routed alongside these
#include "base/app.h"
#include "base/command.h"
#include "folder/registry.h"

namespace mirtel {

// Starts the folder's process unless it runs: {"ready":true,"shell":…,"cores":…}.
asio::awaitable<CommandResult> agent_start(App& app, Folders& folders, Agent& agent, std::string key,
                                           std::string id);
// Sends req to the folder's process; the process's I/O thread answers with its reply. Runs as a
// task on the runtime; it never blocks and never reads the process's output.
void agent_call(Folders& folders, Agent& agent, const std::string& key, const std::string& id,
                nlohmann::json req, Answer answer);
// Stops the folder's process; null. Runs on the main thread and never waits for a process.
CommandResult agent_stop(Folders& folders, Agent& agent, const std::string& key, const std::string& id);

}  // namespace mirtel
