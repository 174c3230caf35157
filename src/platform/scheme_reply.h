// Finishing a custom-scheme request with a complete response.
#pragma once

#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "base/bytes.h"

namespace mirtel::platform {

// WebKit keeps only the headers given here, so Content-Type is among them as well; the
// Access-Control-Allow-Origin header is added when allow_origin is not empty.
// The body is handed to WebKit without a copy.
void finish_scheme_request(WebKitURISchemeRequest* request, unsigned status, std::string_view content_type,
                           Bytes body, const std::string& allow_origin);
void finish_scheme_request(WebKitURISchemeRequest* request, unsigned status, std::string_view content_type,
                           std::string_view body, const std::string& allow_origin);

}  // namespace mirtel::platform
