// One blocking HTTP GET over libcurl, shared by the downloads and the updater: http and https
// only (redirects too, at most 10), TLS verified, proxy from the environment, the body exactly
// as sent (no content decoding), held in memory.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace mirtel {

// Bounds that keep a dead network from holding a download for ever.
struct HttpLimits {
  long connect_timeout_seconds = 30;
  long stall_seconds = 60;  // no byte received for this long ends the transfer
};

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value" lines added to the request
  std::string user_agent;            // none sent when empty
  HttpLimits limits;
  std::size_t max_body = std::numeric_limits<std::size_t>::max();
  // Ends the transfer at the end of the headers of a status outside 100..399, before its body
  // is read, and keeps only the body of a 2xx response.
  bool success_only = false;
};

struct HttpTransfer {
  enum class End {
    complete,        // the whole response came
    no_client,       // the client could not be set up
    refused_status,  // ended at a status success_only refuses
    body_too_large,  // the body passed max_body
    failed,          // the client failed; see description
  };
  End end = End::failed;
  long status = 0;  // the last response's status; 0 when none came
  Bytes body;
  bool body_started = false;  // the headers of a 2xx response had ended (success_only)
  std::string description;    // the client's account of the failure
};

HttpTransfer http_transfer(const HttpRequest& request);

}  // namespace mirtel
