// The service's download endpoints for the development server: the test bridge program as the
// bridge release, and tiny stand-ins for the ffmpeg and fonts packages.
#pragma once

#include <filesystem>

#include <httplib.h>

namespace mirtel::devsite {

// Serves "/cli/latest", "/cli/<version>/manifest.json" and the gzip-compressed program
// "<build_dir>/mirtel-test-bridge" (read anew on each request, so a rebuilt program is a new
// version), and "/dl/tools/manifest.json" with the "ffmpeg" and "fonts" packages.
void add_download_routes(httplib::Server& server, const std::filesystem::path& build_dir);

}  // namespace mirtel::devsite
