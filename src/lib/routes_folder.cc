/*
 * Maps seven folder commands to handlers that look up the Folders state and pull typed fields from
 * the call body, then pass them to the matching folder operation. Six of them move the call into
 * route::spawn and produce their result from a coroutine, so the awaited folder operation does not
 * hold up the caller. Only folder_forget runs and answers directly through call.answer. Every
 * handler checks both the state lookup and the field extraction before dereferencing either, and
 * moves the extracted values into the operation. folder_routes exposes the table for lookup by
 * name.
 */
#include "folder/folder_commands.h"
#include "folder/registry.h"
#include "lib/route.h"

namespace mirtel {
namespace {

void run_folder_pick(App& app, CommandCall& call) {
  // The call is moved into spawn, so from here on only the lambda's own call parameter is valid;
  // the outer call is left moved-from.
  route::spawn(app, std::move(call), [](App& app, CommandCall& call) -> asio::awaitable<CommandResult> {
    constexpr std::string_view name = "folder_pick";
    auto folders = route::state<Folders>(app, name, "Folders");
    auto taken = route::take<std::string>(call.body, name, {"key"});
    // A missing Folders state or a missing or mistyped field ends the coroutine, with that
    // failure's text as the command's result.
    if (auto failure = route::first_failure(folders, taken)) co_return CommandResult::failure(failure->text);
    auto& [key] = *taken;
    co_return co_await folder_pick(app, **folders, std::move(key));
  });
}

void run_folder_check(App& app, CommandCall& call) {
  route::spawn(app, std::move(call), [](App& app, CommandCall& call) -> asio::awaitable<CommandResult> {
    constexpr std::string_view name = "folder_check";
    auto folders = route::state<Folders>(app, name, "Folders");
    auto taken = route::take<std::string, std::string>(call.body, name, {"key", "id"});
    if (auto failure = route::first_failure(folders, taken)) co_return CommandResult::failure(failure->text);
    auto& [key, id] = *taken;
    co_return co_await folder_check(app, **folders, std::move(key), std::move(id));
  });
}

void run_folder_walk(App& app, CommandCall& call) {
  route::spawn(app, std::move(call), [](App& app, CommandCall& call) -> asio::awaitable<CommandResult> {
    constexpr std::string_view name = "folder_walk";
    auto folders = route::state<Folders>(app, name, "Folders");
    // The order of the braced field names must match the template types: key and id are strings,
    // and ignore and secretDirs are string lists; the body's secretDirs field arrives here as
    // secret_dirs.
    auto taken = route::take<std::string, std::string, std::vector<std::string>, std::vector<std::string>>(
        call.body, name, {"key", "id", "ignore", "secretDirs"});
    if (auto failure = route::first_failure(folders, taken)) co_return CommandResult::failure(failure->text);
    auto& [key, id, ignore, secret_dirs] = *taken;
    co_return co_await folder_walk(app, **folders, std::move(key), std::move(id), std::move(ignore),
                                   std::move(secret_dirs));
  });
}

void run_folder_read(App& app, CommandCall& call) {
  route::spawn(app, std::move(call), [](App& app, CommandCall& call) -> asio::awaitable<CommandResult> {
    constexpr std::string_view name = "folder_read";
    auto folders = route::state<Folders>(app, name, "Folders");
    auto taken = route::take<std::string, std::string, std::vector<std::string>>(call.body, name,
                                                                                 {"key", "id", "paths"});
    if (auto failure = route::first_failure(folders, taken)) co_return CommandResult::failure(failure->text);
    auto& [key, id, paths] = *taken;
    co_return co_await folder_read(app, **folders, std::move(key), std::move(id), std::move(paths));
  });
}

void run_folder_write(App& app, CommandCall& call) {
  route::spawn(app, std::move(call), [](App& app, CommandCall& call) -> asio::awaitable<CommandResult> {
    // The body and headers go through unparsed, so folder_write decides what they must hold; only
    // the Folders state is checked here.
    auto folders = route::state<Folders>(app, "folder_write", "Folders");
    if (!folders) co_return CommandResult::failure(folders.error());
    co_return co_await folder_write(app, **folders, std::move(call.body), std::move(call.headers));
  });
}

void run_folder_remove(App& app, CommandCall& call) {
  route::spawn(app, std::move(call), [](App& app, CommandCall& call) -> asio::awaitable<CommandResult> {
    constexpr std::string_view name = "folder_remove";
    auto folders = route::state<Folders>(app, name, "Folders");
    auto taken = route::take<std::string, std::string, std::string>(call.body, name, {"key", "id", "path"});
    if (auto failure = route::first_failure(folders, taken)) co_return CommandResult::failure(failure->text);
    auto& [key, id, path] = *taken;
    co_return co_await folder_remove(app, **folders, std::move(key), std::move(id), std::move(path));
  });
}

// Runs synchronously and answers on the calling thread, unlike the spawned handlers above.
void run_folder_forget(App& app, CommandCall& call) {
  constexpr std::string_view name = "folder_forget";
  auto folders = route::state<Folders>(app, name, "Folders");
  auto taken = route::take<std::string, std::string>(call.body, name, {"key", "id"});
  if (route::refused(call, folders, taken)) return;
  auto& [key, id] = *taken;
  call.answer.send(folder_forget(app, **folders, key, id));
}

constexpr Route routes[] = {
    {"folder_pick", run_folder_pick},     {"folder_check", run_folder_check},
    {"folder_walk", run_folder_walk},     {"folder_read", run_folder_read},
    {"folder_write", run_folder_write},   {"folder_remove", run_folder_remove},
    {"folder_forget", run_folder_forget},
};

}  // namespace

std::span<const Route> folder_routes() { return routes; }

}  // namespace mirtel
