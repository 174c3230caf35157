// The installers against a given service base URL. ensure_bridge and ensure_tool call them
// with download_base(app); tests point them at a local server.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/outcome.h"

namespace mirtel {

class App;

asio::awaitable<Outcome<std::filesystem::path>> ensure_bridge_from(App& app, std::string base);
asio::awaitable<std::optional<std::filesystem::path>> ensure_tool_from(App& app, std::string base,
                                                                       std::string tool);

// "нет sha256": the bridge manifest's entry carries no "sha256" text.
std::string no_sha256_error();

}  // namespace mirtel
