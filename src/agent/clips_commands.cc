/*
 * Keeps at most one clips bridge process per Agent, held in agent.clips and guarded by
 * agent.clips_mutex. Starting checks the key, resolves the folder, then under agent.start returns
 * early when the process still runs; otherwise it ensures the bridge program and its optional
 * tools, spawns the bridge and puts its session in place of any earlier one. Calls and stopping
 * take the same mutex, so a send never meets a half-replaced session.
 */
#include "agent/clips_commands.h"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/bridge_call.h"
#include "agent/command_reply.h"
#include "agent/file_ops.h"
#include "agent/install.h"
#include "agent/spawn.h"
#include "folder/key.h"

namespace mirtel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct ClipsFolder {
  std::string id;
  fs::path root;
};

// "Mirtel/Нарезки" in the home directory, made when missing and registered.
Outcome<ClipsFolder> default_clips_folder(App& app, Folders& folders) {
  // Fails when the home directory is unknown; the folder is made, made canonical and registered so
  // its id resolves on later commands.
  auto home = app.home_dir();
  if (!home) return home.failure();
  const fs::path dir = *home / "Mirtel" / "Нарезки";
  if (auto made = make_dirs(dir); !made) return made.failure();
  auto canonical = canonical_path(dir);
  if (!canonical) return canonical.failure();
  std::string id = register_path(folders, app, *canonical);
  return ClipsFolder{std::move(id), std::move(*canonical)};
}

// A given id must already be registered: a failed lookup is returned, with no fall back to the
// default folder.
Outcome<ClipsFolder> clips_folder(App& app, Folders& folders, std::optional<std::string> id) {
  if (!id) return default_clips_folder(app, folders);
  auto root = resolve_folder(folders, *id);
  if (!root) return root.failure();
  return ClipsFolder{std::move(*id), std::move(*root)};
}

CommandResult start_answer(const ClipsFolder& folder, unsigned cores) {
  return CommandResult::json_text("{\"ready\":true,\"id\":" + quoted_json(folder.id) +
                                  ",\"root\":" + quoted_json(path_text(folder.root)) +
                                  ",\"cores\":" + std::to_string(cores) + "}");
}

bool clips_running(Agent& agent) {
  std::lock_guard lock(agent.clips_mutex);
  // running() also collects an ended process on the way.
  return agent.clips && agent.clips->child->running();
}

}  // namespace

asio::awaitable<CommandResult> agent_clips_start(App& app, Folders& folders, Agent& agent, std::string key,
                                                 std::optional<std::string> id) {
  if (auto k = check_key(folders, key); !k) co_return CommandResult::failure(k.error());
  auto folder = clips_folder(app, folders, std::move(id));
  if (!folder) co_return CommandResult::failure(folder.error());
  const unsigned cores = online_cores();

  // Starts are serialized, and the running check comes after the lock is held, so a start that
  // waited sees the process the one before it spawned.
  AsyncLock::Guard start = co_await agent.start.acquire();
  if (clips_running(agent)) co_return start_answer(*folder, cores);

  auto program = co_await ensure_bridge(app);
  if (!program) co_return CommandResult::failure(program.error());
  std::vector<fs::path> prefix;
  EnvPairs extra;
  // The tools are optional: a failed ensure_tool leaves them out without failing the start; the
  // ffmpeg directory goes first on the child's PATH and MIRTEL_FFMPEG is set only when the program
  // is there, an error counting as absent.
  if (auto ffmpeg = co_await ensure_tool(app, "ffmpeg")) {
    prefix.push_back(*ffmpeg);
    std::error_code ec;
    if (fs::exists(*ffmpeg / "ffmpeg", ec))
      extra.emplace_back("MIRTEL_FFMPEG", (*ffmpeg / "ffmpeg").native());
  }
  if (auto fonts = co_await ensure_tool(app, "fonts")) extra.emplace_back("MIRTEL_FONTS", fonts->native());

  auto spawned = spawn_bridge(*program, "clips", folder->root, prefix, extra);
  if (!spawned) co_return CommandResult::failure(spawned.error());
  {
    std::lock_guard lock(agent.clips_mutex);
    // The swap and the stop happen under clips_mutex, so a concurrent call sees either the old
    // session or the new one.
    std::optional<Session> replaced = std::exchange(agent.clips, std::move(spawned->session));
    if (replaced) stop_session(std::move(*replaced));
  }
  co_return start_answer(*folder, cores);
}

void agent_clips_call(Folders& folders, Agent& agent, const std::string& key, json req, Answer answer) {
  call_bridge(folders, agent, key, std::move(req), std::move(answer), 'c', "clips stopped",
              [&](const auto& send) -> std::optional<CommandResult> {
                std::lock_guard lock(agent.clips_mutex);
                if (!agent.clips) return CommandResult::failure("clips not started");
                return send(*agent.clips);
              });
}

CommandResult agent_clips_stop(Folders& folders, Agent& agent, const std::string& key) {
  if (auto k = check_key(folders, key); !k) return CommandResult::failure(k.error());
  std::lock_guard lock(agent.clips_mutex);
  // Taking the session out leaves agent.clips empty, so later calls answer "clips not started";
  // stopping an absent session is simply skipped.
  std::optional<Session> session = std::exchange(agent.clips, std::nullopt);
  if (session) stop_session(std::move(*session));
  return CommandResult::null();
}

}  // namespace mirtel
