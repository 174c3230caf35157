#include "base/http_client.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include <curl/curl.h>

namespace mirtel {
namespace {

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

struct Sink {
  CURL* curl = nullptr;
  const HttpRequest* request = nullptr;
  HttpTransfer* transfer = nullptr;
  bool refused = false;
  bool overflow = false;
};

long response_code(CURL* curl) {
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

// A body announced larger than the bound is refused before any of it is read.
bool announced_fits(Sink& sink) {
  curl_off_t announced = -1;
  curl_easy_getinfo(sink.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (announced < 0 || static_cast<std::uint64_t>(announced) <= sink.request->max_body) return true;
  sink.overflow = true;
  return false;
}

// At the end of each response's headers: with success_only, a 2xx response's body is collected;
// a status that is neither a success, an interim answer nor a redirect ends the transfer before
// its body is read.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t length = size * count;
  if (!sink->request->success_only) return length;
  const bool blank_line =
      (length == 2 && data[0] == '\r' && data[1] == '\n') || (length == 1 && data[0] == '\n');
  if (!blank_line) return length;
  const long code = response_code(sink->curl);
  sink->transfer->body_started = code >= 200 && code <= 299;
  if (code < 100 || code >= 400) {
    sink->refused = true;
    return 0;
  }
  if (sink->transfer->body_started && !announced_fits(*sink)) return 0;
  return length;
}

// Returning less than length makes the client stop with a write error.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t length = size * count;
  // Bodies of redirects and interim answers are dropped.
  if (sink->request->success_only && !sink->transfer->body_started) return length;
  Bytes& body = sink->transfer->body;
  if (length > sink->request->max_body - body.size()) {
    sink->overflow = true;
    return 0;
  }
  try {
    // Never more room than the bound allows, so a body near it does not take twice its size.
    if (body.size() + length > body.capacity()) {
      body.reserve(std::min(sink->request->max_body, std::max(body.size() + length, 2 * body.capacity())));
    }
    body.insert(body.end(), data, data + length);
  } catch (...) {
    return 0;
  }
  return length;
}

void init_curl_once() { [[maybe_unused]] static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT); }

}  // namespace

HttpTransfer http_transfer(const HttpRequest& request) {
  HttpTransfer transfer;
  init_curl_once();
  CurlHandle curl(curl_easy_init(), curl_easy_cleanup);
  HeaderList headers(nullptr, curl_slist_free_all);
  for (const auto& line : request.headers) {
    curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
    if (!appended) {
      curl.reset();
      break;
    }
    // The list's head stays the same once it has one.
    static_cast<void>(headers.release());
    headers.reset(appended);
  }
  if (!curl) {
    transfer.end = HttpTransfer::End::no_client;
    transfer.description = curl_easy_strerror(CURLE_FAILED_INIT);
    return transfer;
  }

  Sink sink{curl.get(), &request, &transfer};
  char detail[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (!request.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // No overall time limit (an archive may be large on a slow line), but a dead connection
  // must not hold the transfer for ever.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, request.limits.connect_timeout_seconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, request.limits.stall_seconds);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

  const CURLcode result = curl_easy_perform(c);
  transfer.status = response_code(c);
  if (sink.overflow) {
    transfer.end = HttpTransfer::End::body_too_large;
  } else if (sink.refused) {
    transfer.end = HttpTransfer::End::refused_status;
  } else if (result == CURLE_OK) {
    transfer.end = HttpTransfer::End::complete;
  } else {
    transfer.end = HttpTransfer::End::failed;
  }
  if (result != CURLE_OK) {
    transfer.description = detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(result));
  }
  return transfer;
}

}  // namespace mirtel
