// Downloads in development mode: the real download_base() against the development server's
// download routes on port 3100.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/install.h"
#include "devsite/downloads.h"
#include "expect_ok.h"
#include "fake_app.h"
#include "read_file.h"
#include "scoped_env.h"
#include "service_mock/run_task.h"

namespace mirtel {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::TempDir;
using testing::read_file;

class DevelopmentServer {
 public:
  explicit DevelopmentServer(const fs::path& build_dir) {
    devsite::add_download_routes(server_, build_dir);
    // Recorded before the answer goes out, so the client never gets ahead of the record.
    server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
      std::lock_guard lock(mutex_);
      requests_.push_back(request.path);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // Without SO_REUSEPORT, so that a port already taken fails here instead of sharing it.
    server_.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // The port is fixed because development-mode download_base names it. A taken port aborts the
    // whole run rather than testing against some other server.
    if (!server_.bind_to_port("127.0.0.1", 3100)) {
      std::fprintf(stderr, "port 3100 is taken by another process\n");
      std::abort();
    }
    // listen runs on its own thread. The constructor spins until is_running, so no test request
    // can arrive before the server is up.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  // stop must come before join, since listen blocks until the server is stopped.
  ~DevelopmentServer() {
    server_.stop();
    thread_.join();
  }
  // Returns and clears the record, so each check sees only the requests made since the previous
  // take.
  std::vector<std::string> take_requests() {
    std::lock_guard lock(mutex_);
    return std::exchange(requests_, {});
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

class DevelopmentDownloadsTest : public ::testing::Test {
 protected:
  void build_bridge(const std::string& content) {
    std::ofstream(build_.path() / "mirtel-test-bridge", std::ios::binary) << content;
  }

  // Set before the application's threads start: they read the environment.
  testing::ScopedEnv dev_{"MIRTEL_DEV", "1"};
  // nullptr unsets the variable, so ensure_bridge goes to the development server.
  testing::ScopedEnv no_replacement_{"MIRTEL_BRIDGE_BIN", nullptr};
  TempDir build_;
  TempDir home_;
  FakeApp app_{home_.path()};
  // The same path bin_dir gives for this fake home.
  fs::path bin_ = home_.path() / ".local/share/ru.mirtel.app/bin";
};

// The first ensure_bridge makes three requests and installs the built program with a "dev-"
// version. A second asks only /cli/latest and keeps what is there. After a rebuild the version
// changes and the new content is installed.
TEST_F(DevelopmentDownloadsTest, BridgeFollowsTheBuiltTestProgram) {
  build_bridge("#!/bin/sh\necho first\n");
  DevelopmentServer server(build_.path());

  auto path = testing::run_task(app_, ensure_bridge(app_));
  ASSERT_OK(path);
  EXPECT_EQ(read_file(*path), "#!/bin/sh\necho first\n");
  const std::string first_version = read_file(bin_ / "mirtel.version");
  EXPECT_TRUE(first_version.starts_with("dev-")) << first_version;
  EXPECT_EQ(server.take_requests().size(), 3u);

  ASSERT_TRUE(testing::run_task(app_, ensure_bridge(app_)));
  EXPECT_EQ(server.take_requests(), std::vector<std::string>{"/cli/latest"});

  build_bridge("#!/bin/sh\necho rebuilt\n");
  ASSERT_TRUE(testing::run_task(app_, ensure_bridge(app_)));
  EXPECT_EQ(read_file(bin_ / "mirtel"), "#!/bin/sh\necho rebuilt\n");
  EXPECT_NE(read_file(bin_ / "mirtel.version"), first_version);
}

// With nothing built, the first request, /cli/latest, gets a 404. The failure names the full URL
// taken from download_base.
TEST_F(DevelopmentDownloadsTest, MissingTestProgramIsReportedAsNotFound) {
  DevelopmentServer server(build_.path());
  auto path = testing::run_task(app_, ensure_bridge(app_));
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "http://localhost:3100/cli/latest: HTTP 404 Not Found");
}

// The ffmpeg package yields its own directory under bin_, holding an executable program and the
// .ok marker. fonts holds a README, and an unknown tool name fails.
TEST_F(DevelopmentDownloadsTest, ToolPackagesInstall) {
  DevelopmentServer server(build_.path());
  auto ffmpeg = testing::run_task(app_, ensure_tool(app_, "ffmpeg"));
  ASSERT_TRUE(ffmpeg);
  EXPECT_EQ(*ffmpeg, bin_ / "ffmpeg");
  EXPECT_EQ(fs::status(*ffmpeg / "ffmpeg").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_TRUE(fs::exists(*ffmpeg / ".ok"));

  auto fonts = testing::run_task(app_, ensure_tool(app_, "fonts"));
  ASSERT_TRUE(fonts);
  EXPECT_TRUE(fs::is_regular_file(*fonts / "README.txt"));
  EXPECT_FALSE(testing::run_task(app_, ensure_tool(app_, "unknown")));
}

}  // namespace
}  // namespace mirtel
