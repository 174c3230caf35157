#pragma once

#include <string_view>

#include "folder/registry.h"
#include "lib/outcome.h"

namespace mirtel {

// Whether a secret given by a caller equals the expected one, in a time that does not depend on
// where they first differ (only on the expected length).
bool same_secret(std::string_view expected, std::string_view given);

// Compares the call's key with the per-launch key in constant time; fails with "forbidden".
Outcome<void> check_key(const Folders& folders, std::string_view given);

}  // namespace mirtel
