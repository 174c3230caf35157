/*
 * Exposes the single agent_awake command, which runs on the calling thread: it looks up the
 * Folders and Awake states, takes a string key and a bool on from the body, and answers with
 * agent_awake's result.
 */
#include "awake/awake.h"
#include "folder/registry.h"
#include "lib/route.h"

namespace mirtel {
namespace {

void run_agent_awake(App& app, CommandCall& call) {
  constexpr std::string_view name = "agent_awake";
  auto folders = route::state<Folders>(app, name, "Folders");
  auto awake = route::state<Awake>(app, name, "Awake");
  auto taken = route::take<std::string, bool>(call.body, name, {"key", "on"});
  if (route::refused(call, folders, awake, taken)) return;
  auto& [key, on] = *taken;
  call.answer.send(agent_awake(**folders, **awake, key, on));
}

constexpr Route routes[] = {{"agent_awake", run_agent_awake}};

}  // namespace

std::span<const Route> awake_routes() { return routes; }

}  // namespace mirtel
