/*
 * Serves the built-in assets under the local scheme. WebKit calls handle_request for each request,
 * and it picks an asset by path and replies with that asset's content and MIME type. The asset
 * list is moved onto the heap at registration and handed to WebKit with free_assets, which deletes
 * it.
 */
#include "platform/asset_scheme.h"

#include <string>

#include "platform/scheme_reply.h"

namespace mirtel::platform {

namespace {

constexpr std::string_view default_mime_type = "text/html; charset=utf-8";

void handle_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& assets = *static_cast<const std::vector<Asset>*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Asset* asset = asset_for_path(assets, path ? path : "");
  // Only an empty asset list reaches this, since asset_for_path otherwise falls back to the first
  // asset.
  if (!asset) {
    finish_scheme_request(request, 404, "text/plain", "", {});
    return;
  }
  // An asset without a MIME type is served as UTF-8 HTML.
  std::string_view type = asset->mime_type.empty() ? default_mime_type : std::string_view(asset->mime_type);
  finish_scheme_request(request, 200, type, asset->content, {});
}

void free_assets(gpointer data) { delete static_cast<std::vector<Asset>*>(data); }

}  // namespace

const Asset* asset_for_path(const std::vector<Asset>& assets, std::string_view path) {
  for (const auto& asset : assets) {
    if (asset.key == path) return &asset;
  }
  return assets.empty() ? nullptr : &assets.front();
}

void register_asset_scheme(WebKitWebContext* context, std::vector<Asset> assets) {
  std::string scheme(local_scheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), handle_request,
                                         new std::vector<Asset>(std::move(assets)), free_assets);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_display_isolated(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
}

}  // namespace mirtel::platform
