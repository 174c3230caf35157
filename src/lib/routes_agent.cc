/*
 * Routes the seven agent commands. Each looks up the Folders state and, except agent_workdir, the
 * Agent state, takes its arguments and reports the first failure of these before calling the agent
 * function. Starts run as coroutine tasks through route::spawn, calls and clips calls are posted
 * to a runtime worker that hands the answer on, and stops and workdir answer at once within the
 * route.
 */
#include <exception>

#include <asio/post.hpp>

#include "agent/agent_commands.h"
#include "agent/clips_commands.h"
#include "agent/workdir.h"
#include "folder/registry.h"
#include "lib/route.h"

namespace mirtel {
namespace {

void run_agent_start(App& app, CommandCall& call) {
  // The call is moved into the task, so all checks run there and any failure becomes the task's
  // result instead of an answer sent here.
  route::spawn(app, std::move(call), [](App& app, CommandCall& call) -> asio::awaitable<CommandResult> {
    constexpr std::string_view name = "agent_start";
    auto folders = route::state<Folders>(app, name, "Folders");
    auto agent = route::state<Agent>(app, name, "Agent");
    auto taken = route::take<std::string, std::string>(call.body, name, {"key", "id"});
    // The order folders, agent, arguments means a missing state is reported before any argument
    // error.
    if (auto failure = route::first_failure(folders, agent, taken))
      co_return CommandResult::failure(failure->text);
    auto& [key, id] = *taken;
    // key and id are moved out because the taken tuple is not used afterwards.
    co_return co_await agent_start(app, **folders, **agent, std::move(key), std::move(id));
  });
}

// Runs body(app, call) as a task on a runtime worker that ends once the request is written: the
// process's I/O thread answers, so a waiting call holds no thread, and the main thread only
// routes the call.
template <class Body>
void post_task(App& app, CommandCall call, Body body) {
  // The lambda owns the call and refers to app; mutable lets body change the call, such as moving
  // its answer out.
  asio::post(app.runtime().executor(), [&app, call = std::move(call), body]() mutable {
    try {
      body(app, call);
    } catch (const std::exception& e) {
      // The failure is sent only when the answer is not yet used, so a call that was already
      // answered is not answered twice.
      if (!call.answer.used()) call.answer.send(CommandResult::failure(e.what()));
    }
  });
}

void run_agent_call(App& app, CommandCall& call) {
  post_task(app, std::move(call), [](App& app, CommandCall& call) {
    constexpr std::string_view name = "agent_call";
    auto folders = route::state<Folders>(app, name, "Folders");
    auto agent = route::state<Agent>(app, name, "Agent");
    auto taken = route::take<std::string, std::string, nlohmann::json>(call.body, name, {"key", "id", "req"});
    if (route::refused(call, folders, agent, taken)) return;
    auto& [key, id, req] = *taken;
    // The answer is moved into agent_call, which takes over answering; nothing here answers on
    // success.
    agent_call(**folders, **agent, key, id, std::move(req), std::move(call.answer));
  });
}

void run_agent_stop(App& app, CommandCall& call) {
  constexpr std::string_view name = "agent_stop";
  auto folders = route::state<Folders>(app, name, "Folders");
  auto agent = route::state<Agent>(app, name, "Agent");
  auto taken = route::take<std::string, std::string>(call.body, name, {"key", "id"});
  if (route::refused(call, folders, agent, taken)) return;
  auto& [key, id] = *taken;
  // agent_stop runs here, in the route itself, and its result is sent at once.
  call.answer.send(agent_stop(**folders, **agent, key, id));
}

void run_agent_clips_start(App& app, CommandCall& call) {
  route::spawn(app, std::move(call), [](App& app, CommandCall& call) -> asio::awaitable<CommandResult> {
    constexpr std::string_view name = "agent_clips_start";
    auto folders = route::state<Folders>(app, name, "Folders");
    auto agent = route::state<Agent>(app, name, "Agent");
    // Here id is taken as optional text, unlike in agent_start where it is required.
    auto taken = route::take<std::string, std::optional<std::string>>(call.body, name, {"key", "id"});
    if (auto failure = route::first_failure(folders, agent, taken))
      co_return CommandResult::failure(failure->text);
    auto& [key, id] = *taken;
    co_return co_await agent_clips_start(app, **folders, **agent, std::move(key), std::move(id));
  });
}

void run_agent_clips_call(App& app, CommandCall& call) {
  post_task(app, std::move(call), [](App& app, CommandCall& call) {
    constexpr std::string_view name = "agent_clips_call";
    auto folders = route::state<Folders>(app, name, "Folders");
    auto agent = route::state<Agent>(app, name, "Agent");
    auto taken = route::take<std::string, nlohmann::json>(call.body, name, {"key", "req"});
    if (route::refused(call, folders, agent, taken)) return;
    auto& [key, req] = *taken;
    agent_clips_call(**folders, **agent, key, std::move(req), std::move(call.answer));
  });
}

void run_agent_clips_stop(App& app, CommandCall& call) {
  constexpr std::string_view name = "agent_clips_stop";
  auto folders = route::state<Folders>(app, name, "Folders");
  auto agent = route::state<Agent>(app, name, "Agent");
  auto taken = route::take<std::string>(call.body, name, {"key"});
  if (route::refused(call, folders, agent, taken)) return;
  auto& [key] = *taken;
  call.answer.send(agent_clips_stop(**folders, **agent, key));
}

void run_agent_workdir(App& app, CommandCall& call) {
  constexpr std::string_view name = "agent_workdir";
  auto folders = route::state<Folders>(app, name, "Folders");
  // The argument "name" is bound as folder_name because a binding called name would clash with the
  // command-name constant.
  auto taken = route::take<std::string, std::string>(call.body, name, {"key", "name"});
  if (route::refused(call, folders, taken)) return;
  auto& [key, folder_name] = *taken;
  call.answer.send(agent_workdir(app, **folders, key, folder_name));
}

// Order matters only for duplicate names, where RouteTable keeps finding the first one.
constexpr Route routes[] = {
    {"agent_start", run_agent_start},
    {"agent_call", run_agent_call},
    {"agent_stop", run_agent_stop},
    {"agent_clips_start", run_agent_clips_start},
    {"agent_clips_call", run_agent_clips_call},
    {"agent_clips_stop", run_agent_clips_stop},
    {"agent_workdir", run_agent_workdir},
};

}  // namespace

std::span<const Route> agent_routes() { return routes; }

}  // namespace mirtel
