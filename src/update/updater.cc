/*
 * Links the update steps: configuration from the app context, a checked Updater, fetching the
 * manifest, downloading the archive, and verifying its minisign signature. Callers go in that
 * order: build_updater, then check_for_update, then download_update on the Update it returns, then
 * verify_update on the downloaded bytes. Each failure comes back as an Outcome carrying a message.
 * A status outside 2xx becomes a failure that names the code and its reason phrase.
 */
#include "update/updater.h"

#include "base/http_status.h"
#include "update/http_fetch.h"

namespace mirtel::update {
namespace {

constexpr std::size_t max_manifest_bytes = 1 << 20;
// The archive is held in memory whole; refuse anything far beyond a real build.
constexpr std::size_t max_archive_bytes = std::size_t{512} << 20;

bool is_http_url(const std::string& url) { return url.starts_with("https://") || url.starts_with("http://"); }

std::string status_text(long status) {
  return std::to_string(status) + " " + std::string(http_reason_phrase(status));
}

// The range is inclusive; for example, 204 passes and 304 fails.
bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace

UpdaterConfig updater_config(const Context& context) {
  const UpdaterSettings& settings = context.config.updater;
  const AppConfig& app = context.config;
  // Only the first endpoint is used. With none configured, the empty string is later rejected by
  // build_updater as a non-http URL.
  std::string endpoint = settings.endpoints.empty() ? std::string() : settings.endpoints.front();
  // The user agent names the product and its version.
  return UpdaterConfig{std::move(endpoint), settings.pubkey, app.version, std::string(platform_key),
                       app.product_name + "/" + app.version};
}

Outcome<Updater> build_updater(UpdaterConfig config) {
  if (!is_http_url(config.endpoint)) return fail("the update endpoint is not an http(s) URL");
  // The key is parsed once here, so verify_update reuses the parsed form.
  auto key = parse_minisign_public_key(config.pubkey);
  if (!key) return key.failure();
  return Updater{std::move(config), *key};
}

Outcome<std::optional<Update>> check_for_update(const Updater& updater) {
  auto response =
      http_fetch(updater.config.endpoint, "application/json", max_manifest_bytes, updater.config.user_agent);
  if (!response) return response.failure();
  if (!is_success(response->status))
    return fail("Update check failed with status: " + status_text(response->status));
  // The body is viewed in place without a copy; the view is only valid while response lives, which
  // covers the manifest read.
  std::string_view text(reinterpret_cast<const char*>(response->body.data()), response->body.size());
  return read_update_manifest(text, updater.config.platform, updater.config.current_version);
}

Outcome<Bytes> download_update(const Updater& updater, const Update& update) {
  // The URL comes from the downloaded manifest, so it is checked again before fetching.
  if (!is_http_url(update.url)) return fail("the update's URL is not an http(s) URL");
  auto response =
      http_fetch(update.url, "application/octet-stream", max_archive_bytes, updater.config.user_agent);
  if (!response) return response.failure();
  if (!is_success(response->status))
    return fail("Download request failed with status: " + status_text(response->status));
  return std::move(response->body);
}

Outcome<void> verify_update(const Updater& updater, const Update& update, const Bytes& archive) {
  auto signature = parse_minisign_signature(update.signature);
  if (!signature) return signature.failure();
  return verify_minisign(archive, *signature, updater.key);
}

}  // namespace mirtel::update
