// The installers against a given service base URL. ensure_bridge and ensure_tool call them
// with download_base(app); tests point them at a local server.
#pragma once

#include <cstdint>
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

// The bridge program is one executable, far below this; a download of 2 GiB could otherwise
// unpack to terabytes.
inline constexpr std::uint64_t max_bridge_program_size = std::uint64_t{1} << 30;
// What unpacking the bridge program answers when it passes max_bridge_program_size.
std::string program_too_large_error();

// Tool packages (ffmpeg, fonts) unpack to a few hundred megabytes.
inline constexpr std::uint64_t max_tool_package_size = std::uint64_t{4} << 30;

}  // namespace mirtel
