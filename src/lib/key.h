#pragma once

#include <string_view>

#include "folder/registry.h"
#include "lib/outcome.h"

namespace mirtel {

// Compares the call's key with the per-launch key in constant time; fails with "forbidden".
Outcome<void> check_key(const Folders& folders, std::string_view given);

}  // namespace mirtel
