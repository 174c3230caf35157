#include "agent/download.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include <curl/curl.h>

#include "agent/file_ops.h"
#include "agent/http_status.h"
#include "lib/app.h"
#include "mirtel/config_values.h"

namespace mirtel {
namespace {

struct CurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

struct Transfer {
  CURL* curl = nullptr;
  Bytes body;
  bool body_started = false;    // the headers of a 2xx response have ended
  bool status_refused = false;  // the transfer was ended at a refused status
};

long response_code(CURL* curl) {
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

// At the end of each response's headers: a 2xx response's body is collected; a status that is
// neither a success, an interim answer nor a redirect ends the transfer before its body is read.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const bool blank_line = (length == 2 && data[0] == '\r' && data[1] == '\n') ||
                          (length == 1 && data[0] == '\n');
  if (!blank_line) return length;
  const long code = response_code(transfer->curl);
  transfer->body_started = code >= 200 && code <= 299;
  if (code < 100 || code >= 400) {
    transfer->status_refused = true;
    return 0;
  }
  return length;
}

// Bodies of redirects and interim answers are dropped.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!transfer->body_started) return length;
  try {
    transfer->body.insert(transfer->body.end(), data, data + length);
  } catch (...) {
    return 0;
  }
  return length;
}

void init_curl_once() {
  [[maybe_unused]] static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
}

std::string describe(CURLcode code, const char* detail) {
  return detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(code));
}

Outcome<Bytes> fetch(const std::string& url, const HttpLimits& limits) {
  init_curl_once();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return fail("сеть: " + std::string(curl_easy_strerror(CURLE_FAILED_INIT)));
  Transfer transfer;
  transfer.curl = curl.get();
  char detail[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, limits.connect_timeout_seconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limits.stall_seconds);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  const CURLcode result = curl_easy_perform(c);
  if (result == CURLE_OK || transfer.status_refused) {
    const long code = response_code(c);
    if (code < 200 || code > 299) {
      return fail(url + ": HTTP " + std::to_string(code) + " " +
                  std::string(http_reason_phrase(code)));
    }
    if (result == CURLE_OK) return std::move(transfer.body);
  }
  if (transfer.body_started) return fail(describe(result, detail));
  return fail("сеть: " + describe(result, detail));
}

}  // namespace

std::string download_base() {
  const char* dev = std::getenv("MIRTEL_DEV");
  if (dev && std::strcmp(dev, "1") == 0) return "http://localhost:3100";
  return std::string("https://") + generated::site_host;
}

Outcome<std::filesystem::path> bin_dir(const App& app) {
  auto data = app.app_data_dir();
  if (!data) return data.failure();
  std::filesystem::path dir = *data / "bin";
  if (auto made = make_dirs(dir); !made) return made.failure();
  return dir;
}

asio::awaitable<Outcome<Bytes>> http_get(App& app, std::string url) {
  co_return co_await http_get(app, std::move(url), HttpLimits{});
}

asio::awaitable<Outcome<Bytes>> http_get(App& app, std::string url, HttpLimits limits) {
  // GCC 12 may destroy a temporary inside a co_await expression twice; the transfer therefore
  // captures nothing that owns memory (url lives in this frame until the transfer is done),
  // and its result comes back through a default-constructible slot.
  const std::string* target = &url;
  auto result = co_await app.runtime().run_blocking(
      [target, limits] { return std::make_unique<Outcome<Bytes>>(fetch(*target, limits)); });
  co_return std::move(*result);
}

}  // namespace mirtel
