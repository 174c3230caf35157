// Where downloads come from and go to, and the one HTTP GET they use.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/bytes.h"
#include "base/http_client.h"
#include "base/outcome.h"

namespace mirtel {

class App;

// "http://localhost:3100" when MIRTEL_DEV is exactly "1", else the service's site. Read anew
// on every call.
std::string download_base(const App& app);

// The application data directory's "bin", created with its parents when missing.
Outcome<std::filesystem::path> bin_dir(const App& app);

// No package comes near this; a broken service must not fill the memory.
inline constexpr std::size_t max_download_size = std::size_t{2} << 30;

// One GET of url on the runtime's blocking pool; the caller is suspended meanwhile. The body
// comes back exactly as sent. Failures: "сеть: " and the client's description when no response
// came; "<url>: HTTP <code> <reason phrase>" for a status outside 200..299; the client's
// description alone when the body broke off; "сеть: response body larger than <n> bytes" for a
// body over max_body, announced or not.
asio::awaitable<Outcome<Bytes>> http_get(App& app, std::string url);
asio::awaitable<Outcome<Bytes>> http_get(App& app, std::string url, HttpLimits limits,
                                         std::size_t max_body = max_download_size);

}  // namespace mirtel
