/*
 * Builds a GET request with a single Accept header, the user agent and a body limit, runs it
 * through http_transfer, and turns each way the transfer can end into either a response holding
 * status and body or a failure message.
 */
#include "update/http_fetch.h"

#include "base/http_client.h"

namespace mirtel::update {

Outcome<HttpResponse> http_fetch(const std::string& url, const std::string& accept, std::size_t max_body,
                                 const std::string& user_agent) {
  HttpRequest request;
  request.url = url;
  request.headers = {"Accept: " + accept};
  request.user_agent = user_agent;
  request.max_body = max_body;
  HttpTransfer transfer = http_transfer(request);
  switch (transfer.end) {
    case HttpTransfer::End::complete: return HttpResponse{transfer.status, std::move(transfer.body)};
    case HttpTransfer::End::no_client: return fail("cannot create an HTTP client");
    case HttpTransfer::End::body_too_large:
      return fail("response body is larger than " + std::to_string(max_body) + " bytes");
    // A refused status and a general failure share one path and fail with the transfer's own
    // description.
    case HttpTransfer::End::refused_status:
    case HttpTransfer::End::failed: break;
  }
  return fail(transfer.description);
}

}  // namespace mirtel::update
