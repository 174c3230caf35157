// The application's local origin: its built-in content, served from a scheme of its own.
#pragma once

#include <vector>

#include <webkit2/webkit2.h>

#include "base/context.h"

namespace mirtel::platform {

// The asset whose key is the path, else the first asset: with one page built in, every path
// delivers it. Null when there are no assets.
const Asset* asset_for_path(const std::vector<Asset>& assets, std::string_view path);

// Registers the scheme display-isolated, so that remote pages can neither frame it nor
// navigate to it, and secure, so its pages may use the command channel.
void register_asset_scheme(WebKitWebContext* context, std::vector<Asset> assets);

}  // namespace mirtel::platform
