// mirtel-devsite: the development site at http://localhost:3100 for running the application with
// MIRTEL_DEV=1. Serves the pages in site/ and the service's download endpoints.
//
//   mirtel-devsite [site directory] [build directory]
#include <sys/socket.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include <httplib.h>

#include "downloads.h"

namespace {

namespace fs = std::filesystem;

constexpr int port = 3100;

// Without httplib's default SO_REUSEPORT, so a second server (or a test's site) cannot
// silently share the port and answer some of the requests.
void exclusive_port(int sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void configure(httplib::Server& server, const fs::path& site, const fs::path& build_dir) {
  server.set_socket_options(exclusive_port);
  server.set_mount_point("/", site.string());
  server.set_file_request_handler(
      [](const httplib::Request&, httplib::Response& res) { res.set_header("Cache-Control", "no-store"); });
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::printf("%s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
    std::fflush(stdout);
  });
  mirtel::devsite::add_download_routes(server, build_dir);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path site = argc > 1 ? fs::path(argv[1]) : fs::path(MIRTEL_DEVSITE_ROOT);
  const fs::path build_dir = argc > 2 ? fs::path(argv[2]) : fs::path(MIRTEL_DEVSITE_BUILD_DIR);
  if (!fs::is_directory(site)) {
    std::fprintf(stderr, "mirtel-devsite: no site directory at %s\n", site.c_str());
    return 1;
  }

  // The web view may resolve "localhost" to either loopback address.
  httplib::Server v4, v6;
  configure(v4, site, build_dir);
  configure(v6, site, build_dir);
  if (!v4.bind_to_port("127.0.0.1", port)) {
    std::fprintf(stderr, "mirtel-devsite: cannot listen on 127.0.0.1:%d (already in use?)\n", port);
    return 1;
  }
  std::thread v6_thread;
  if (v6.bind_to_port("::1", port)) v6_thread = std::thread([&v6] { v6.listen_after_bind(); });

  std::printf("mirtel-devsite: serving %s on http://localhost:%d/\n", site.c_str(), port);
  std::fflush(stdout);
  v4.listen_after_bind();
  v6.stop();
  if (v6_thread.joinable()) v6_thread.join();
  return 0;
}
