// Reason phrases of the HTTP status codes registered with IANA.
#pragma once

#include <string_view>

namespace mirtel {

// The registered phrase of code, or "<unknown status code>".
std::string_view http_reason_phrase(long code);

}  // namespace mirtel
