// The setup step: shared states, the update task, and the window "main".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/app.h"
#include "base/outcome.h"

namespace mirtel {

// The start URL: in development mode MIRTEL_DEV_URL when it is UTF-8 and begins with
// "http://localhost:3100/", else that prefix; otherwise the root of the service's site.
std::string choose_start_url(bool dev_mode, std::optional<std::string_view> dev_url,
                             std::string_view site_host);

Outcome<void> setup_app(App& app);

}  // namespace mirtel
