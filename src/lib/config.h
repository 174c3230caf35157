// Building the embedded configuration from what the build generated.
#pragma once

#include <vector>

#include "base/context.h"

namespace mirtel {

// The built-in assets as the build embedded them.
std::vector<Asset> embedded_assets();

// The whole configuration, made once at start.
Context build_context(std::vector<Asset> assets);

}  // namespace mirtel
