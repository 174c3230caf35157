/*
 * Runs the per-folder bridge commands: each checks the page's key first, then works on
 * agent.sessions under sessions_mutex. agent_start reuses a running process or ensures the bridge
 * program, adds an ffmpeg directory to the path prefix when none is found, spawns the bridge and
 * records its session. agent_call leaves the sending to call_bridge, and agent_stop removes and
 * stops a session.
 */
#include "agent/agent_commands.h"

#include <optional>
#include <vector>

#include "agent/bridge_call.h"
#include "agent/command_reply.h"
#include "agent/ffmpeg_lookup.h"
#include "agent/install.h"
#include "agent/spawn.h"
#include "folder/key.h"

namespace mirtel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// For shell "bash" on 8 cores: {"ready":true,"shell":"bash","cores":8}.
CommandResult start_answer(const std::string& shell, unsigned cores) {
  return CommandResult::json_text("{\"ready\":true,\"shell\":" + quoted_json(shell) +
                                  ",\"cores\":" + std::to_string(cores) + "}");
}

// Empty when the greeting is no object or has no string "shell".
std::string greeting_shell(const json& greeting) {
  if (!greeting.is_object()) return {};
  const auto shell = greeting.find("shell");
  if (shell == greeting.end() || !shell->is_string()) return {};
  return shell->get<std::string>();
}

}  // namespace

asio::awaitable<CommandResult> agent_start(App& app, Folders& folders, Agent& agent, std::string key,
                                           std::string id) {
  if (auto k = check_key(folders, key); !k) co_return CommandResult::failure(k.error());
  auto root = resolve_folder(folders, id);
  if (!root) co_return CommandResult::failure(root.error());

  // Held across the awaits below, so a second start for the same id waits, then finds the process
  // running.
  AsyncLock::Guard start = co_await agent.start.acquire();
  bool running = false;
  {
    std::lock_guard lock(agent.sessions_mutex);
    // A session whose child has exited counts as not running and is replaced below.
    if (auto it = agent.sessions.find(id); it != agent.sessions.end()) running = it->second.child->running();
  }
  const unsigned cores = online_cores();
  if (running) co_return start_answer("", cores);

  auto program = co_await ensure_bridge(app);
  if (!program) co_return CommandResult::failure(program.error());
  std::vector<fs::path> prefix;
  if (!ffmpeg_on_path()) {
    // Without the tool the bridge still starts, with no prefix.
    if (auto dir = co_await ensure_tool(app, "ffmpeg")) prefix.push_back(*dir);
  }
  auto spawned = spawn_bridge(*program, "bridge", *root, prefix, {});
  if (!spawned) co_return CommandResult::failure(spawned.error());

  {
    std::lock_guard lock(agent.sessions_mutex);
    auto [it, inserted] = agent.sessions.try_emplace(id, std::move(spawned->session));
    // The old entry, whose child had exited, is swapped out and stopped while the lock is held.
    if (!inserted) {
      Session replaced = std::exchange(it->second, std::move(spawned->session));
      stop_session(std::move(replaced));
    }
  }
  co_return start_answer(greeting_shell(spawned->greeting), cores);
}

void agent_call(Folders& folders, Agent& agent, const std::string& key, const std::string& id, json req,
                Answer answer) {
  call_bridge(folders, agent, key, std::move(req), std::move(answer), 'r', "agent stopped",
              [&](const auto& send) -> std::optional<CommandResult> {
                std::lock_guard lock(agent.sessions_mutex);
                auto it = agent.sessions.find(id);
                if (it == agent.sessions.end()) return CommandResult::failure("agent not started");
                return send(it->second);
              });
}

CommandResult agent_stop(Folders& folders, Agent& agent, const std::string& key, const std::string& id) {
  if (auto k = check_key(folders, key); !k) return CommandResult::failure(k.error());
  std::lock_guard lock(agent.sessions_mutex);
  // An unknown id extracts nothing and still answers null.
  auto node = agent.sessions.extract(id);
  if (!node.empty()) stop_session(std::move(node.mapped()));
  return CommandResult::null();
}

}  // namespace mirtel
