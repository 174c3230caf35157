// The per-launch key check that every own command begins with.
#pragma once

#include <string_view>

#include "base/outcome.h"
#include "folder/registry.h"

namespace mirtel {

// Compares the call's key with the per-launch key in constant time; fails with "forbidden".
Outcome<void> check_key(const Folders& folders, std::string_view given);

}  // namespace mirtel
