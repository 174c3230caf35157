// Secrets made per launch: random bytes written as hexadecimal, compared in constant time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mirtel {

// count bytes from getrandom(2) as 2 x count lowercase hex digits. Aborts with a message
// beginning "random" when the random source fails.
std::string random_hex(std::size_t count);

// Whether a secret given by a caller equals the expected one, in a time that does not depend on
// where they first differ (only on the expected length).
bool same_secret(std::string_view expected, std::string_view given);

}  // namespace mirtel
