/*
 * Names the download site and the bin directory under the application data directory. A GET runs
 * the blocking HTTP client on the runtime's blocking pool while the coroutine waits. fetch turns
 * each way a transfer can end into one failure text, keeping the body only for a complete transfer
 * with a 2xx status.
 */
#include "agent/download.h"

#include <memory>

#include "agent/file_ops.h"
#include "base/app.h"
#include "base/dev_mode.h"
#include "base/http_status.h"

namespace mirtel {
namespace {

Outcome<Bytes> fetch(const std::string& url, const HttpLimits& limits, std::size_t max_body) {
  HttpRequest request;
  request.url = url;
  request.limits = limits;
  request.max_body = max_body;
  request.success_only = true;
  HttpTransfer transfer = http_transfer(request);
  using End = HttpTransfer::End;
  if (transfer.end == End::no_client) return fail("сеть: " + transfer.description);
  if (transfer.end == End::body_too_large) {
    return fail("сеть: response body larger than " + std::to_string(max_body) + " bytes");
  }
  // Only a complete transfer returns the body. A 2xx status on any other ending falls through to
  // the failure texts below.
  if (transfer.end == End::complete || transfer.end == End::refused_status) {
    const long code = transfer.status;
    if (code < 200 || code > 299) {
      return fail(url + ": HTTP " + std::to_string(code) + " " + std::string(http_reason_phrase(code)));
    }
    if (transfer.end == End::complete) return std::move(transfer.body);
  }
  // A body that had begun arriving and broke off keeps the client's own text, without the "сеть: "
  // prefix.
  if (transfer.body_started) return fail(transfer.description);
  return fail("сеть: " + transfer.description);
}

}  // namespace

std::string download_base(const App& app) {
  if (is_dev_mode()) return "http://localhost:3100";
  return "https://" + app.context().site_host;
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

asio::awaitable<Outcome<Bytes>> http_get(App& app, std::string url, HttpLimits limits, std::size_t max_body) {
  // url is captured by reference. The coroutine frame that owns it stays suspended until
  // run_blocking finishes.
  auto transfer = [&url, limits, max_body] { return fetch(url, limits, max_body); };
  co_return co_await app.runtime().run_blocking(transfer);
}

}  // namespace mirtel
