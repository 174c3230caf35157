// End-to-end harness: runs the real application against a test site on localhost:3100 under the
// test's X display, with a temporary home and a recording opener.
//
// Typical use:
//   mirtel::e2e::TestSite site;
//   site.page("/", "<script>fetch('/report/ready', {method: 'POST', body: '{}'})</script>");
//   ASSERT_TRUE(site.start());
//   mirtel::e2e::AppProcess app;           // build/mirtel with MIRTEL_DEV=1
//   auto report = site.wait_report("ready", std::chrono::seconds(60));
//   app.screenshot("e2e-mine.png");        // into the build directory
//
// Pages report with fetch('/report/<name>', {method: 'POST', body: JSON.stringify(value)}); the
// page helper "/harness.js" defines report(name, value) for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "eventually.h"
#include "temp_dir.h"

namespace mirtel::e2e {

using namespace std::chrono_literals;

// Bounds of the waits in end-to-end tests. A test proves behaviour, not speed (benchmarks do
// that), so each bound is far beyond what an idle machine needs: the tests must pass on a
// machine whose load is three times its cores.
inline constexpr std::chrono::seconds window_wait{120};  // a window or dialog to show
inline constexpr std::chrono::seconds report_wait{120};  // a page's report, a process's start
inline constexpr std::chrono::seconds settle_wait{60};   // a window to close, a process to end

// MIRTEL_BUILD_DIR and MIRTEL_SOURCE_DIR, set by ctest.
std::filesystem::path build_dir();
std::filesystem::path source_dir();
// A file of tests/e2e/pages in the source tree; empty when it cannot be read.
std::string page_file(const char* name);

using testing::eventually;
using testing::TempDir;

// Runs a program found through PATH and waits; answers its exit status (-1 when it could not
// run). Its standard output goes to *output when given.
int run_program(const std::vector<std::string>& argv, std::string* output = nullptr);

// Socket options for a server that must own its port alone (no SO_REUSEPORT).
void exclusive_port(int sock);

// The development site stand-in: an HTTP server on 127.0.0.1:port, serving the pages and
// routes the test gives it and the scripts the test pages share, and collecting the pages'
// reports.
class TestSite {
 public:
  explicit TestSite(int port = 3100);
  ~TestSite();
  TestSite(const TestSite&) = delete;
  TestSite& operator=(const TestSite&) = delete;

  // A static HTML page at path. Add pages and routes before start().
  void page(const std::string& path, std::string html);
  // For routes of your own (downloads, manifests, ...).
  httplib::Server& server() { return server_; }

  // Starts listening. When the port is taken (another test run holds it), waits for it to be
  // free for at most wait_for_port; answers whether the site is running.
  bool start(std::chrono::milliseconds wait_for_port = 300s);

  // The first report posted under name, waiting for it at most timeout.
  std::optional<nlohmann::json> wait_report(const std::string& name, std::chrono::milliseconds timeout);
  // Every report posted under name so far, in arrival order.
  std::vector<nlohmann::json> reports(const std::string& name);
  // How many GET requests reached path.
  int hits(const std::string& path);

 private:
  int port_;
  httplib::Server server_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<nlohmann::json>> reports_;
  std::map<std::string, int> hits_;
};

struct AppOptions {
  // Extra environment for the application; a value of std::nullopt removes the variable.
  std::map<std::string, std::optional<std::string>> env;
  // The executable; empty means <build dir>/mirtel.
  std::filesystem::path executable;
  // Its arguments, the first one included; empty means the executable's path alone.
  std::vector<std::string> args = {};
};

// The application under test in its own process group, with HOME set to a temporary directory,
// XDG_DATA_HOME unset, MIRTEL_DEV=1 and an xdg-open first on PATH that records its argument.
// Its output goes to a log file. Ended (the whole group) when the object goes.
class AppProcess {
 public:
  explicit AppProcess(AppOptions options = {});
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  pid_t pid() const { return child_ ? child_->pid() : -1; }
  const std::filesystem::path& home() const { return home_.path(); }
  // The application's data directory under the temporary home.
  std::filesystem::path data_dir() const;

  // Whether the process is still running (reaps it when it has ended).
  bool running();
  // Waits for the process to end; its raw wait status, or nothing on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  // URLs handed to xdg-open so far, in order.
  std::vector<std::string> opened_urls() const;
  // The application's standard output and error so far.
  std::string log() const;

 private:
  TempDir home_;
  TempDir tools_;
  std::optional<Child> child_;
};

// Saves the whole X screen to <build dir>/<file name> (or to an absolute path); answers success.
bool screenshot(const std::filesystem::path& file);

// xdotool, driving the display in DISPLAY. Visible windows are found by polling (not --sync, which
// dies while WebKit windows come and go); without a window manager focus replaces activation.
std::optional<std::string> find_window(const std::string& name, std::chrono::milliseconds timeout);
bool focus_window(const std::string& window_id);
bool type_text(const std::string& text);
bool press_keys(const std::string& keys);  // e.g. "ctrl+l", "Return"

}  // namespace mirtel::e2e
