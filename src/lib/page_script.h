// The script that the window runs at document start in its top-level document: it gives the
// site its command functions with the per-launch key and sends new-window links out.
#pragma once

#include <string>
#include <string_view>

namespace mirtel {

// The script with the site's host in place and its three placeholders still open:
// "__VER__" and "__KEY__" inside string literals, "__AGENT__" bare.
std::string init_script(std::string_view site_host);

// init_script with every "__VER__" replaced by version, then every "__KEY__" by key, then
// every "__AGENT__" by "true" or "false".
std::string fill_init_script(std::string_view site_host, std::string_view version, std::string_view key,
                             bool agent);

}  // namespace mirtel
