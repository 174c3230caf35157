// The bridge program and the tool packages, downloaded from the service on demand.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/outcome.h"

namespace mirtel {

class App;

// The path of the bridge program to start, or a failure text.
asio::awaitable<Outcome<std::filesystem::path>> ensure_bridge(App& app);

// The directory of an installed tool package ("ffmpeg", "fonts"), or nothing.
asio::awaitable<std::optional<std::filesystem::path>> ensure_tool(App& app, std::string tool);

}  // namespace mirtel
