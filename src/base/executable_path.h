// Where the running executable lies.
#pragma once

#include <filesystem>

#include "base/outcome.h"

namespace mirtel {

// The path of the running executable, from /proc/self/exe. The kernel appends " (deleted)" to
// an executable that was removed or replaced since it started.
Outcome<std::filesystem::path> executable_path();

}  // namespace mirtel
