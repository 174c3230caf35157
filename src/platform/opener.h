// Opening a URL with the desktop's default handler.
#pragma once

#include <string>

#include "base/outcome.h"

namespace mirtel::platform {

// Runs `program` (looked up through PATH) with url as its only argument, no shell, standard
// streams on /dev/null, and waits for it. Spawn failure or a non-zero end is a failure.
Outcome<void> run_opener(const std::string& program, const std::string& url);

}  // namespace mirtel::platform
