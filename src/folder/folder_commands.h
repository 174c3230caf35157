// The project-folder commands. Each begins with the key check; file work runs on the
// runtime's blocking pool.
#pragma once

#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/app.h"
#include "base/command.h"
#include "folder/registry.h"

namespace mirtel {

inline constexpr const char* folder_dialog_title = "Папка проекта для агента Mirtel";

asio::awaitable<CommandResult> folder_pick(App& app, Folders& folders, std::string key);
asio::awaitable<CommandResult> folder_check(App& app, Folders& folders, std::string key, std::string id);
asio::awaitable<CommandResult> folder_walk(App& app, Folders& folders, std::string key, std::string id,
                                           std::vector<std::string> ignore,
                                           std::vector<std::string> secret_dirs);
asio::awaitable<CommandResult> folder_read(App& app, Folders& folders, std::string key, std::string id,
                                           std::vector<std::string> paths);
asio::awaitable<CommandResult> folder_write(App& app, Folders& folders, CommandBody body, Headers headers);
asio::awaitable<CommandResult> folder_remove(App& app, Folders& folders, std::string key, std::string id,
                                             std::string path);
// Runs in place on the main thread.
CommandResult folder_forget(App& app, Folders& folders, const std::string& key, const std::string& id);

}  // namespace mirtel
