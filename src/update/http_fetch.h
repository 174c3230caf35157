// A small blocking HTTP GET over libcurl for the updater: TLS verified, redirects followed,
// proxy from the environment, the body exactly as sent (no content decoding), held in memory.
#pragma once

#include <cstddef>
#include <string>

#include "base/bytes.h"
#include "base/outcome.h"

namespace mirtel::update {

struct HttpResponse {
  long status = 0;
  Bytes body;
};

// Any status is a response; only a transport failure (or a body over max_body bytes) fails.
Outcome<HttpResponse> http_fetch(const std::string& url, const std::string& accept, std::size_t max_body,
                                 const std::string& user_agent);

}  // namespace mirtel::update
