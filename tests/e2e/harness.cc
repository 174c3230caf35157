/*
 * Helpers for the end-to-end tests: running programs and capturing their output, serving test
 * pages, starting the application, and driving X windows. TestSite serves pages over local HTTP.
 * Routes are registered before start(), which binds the port and then listens on its own thread.
 * Pages POST JSON reports that land in a map under a mutex and wake wait_report. AppProcess starts
 * the application in its own process group, with a temporary home, a stub xdg-open that records
 * URLs, and a log file, then stops the whole group when destroyed. Window helpers run xdotool and
 * the import program through run_program.
 */
#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "read_file.h"

extern char** environ;

namespace mirtel::e2e {

namespace {

// An unset or empty variable gives the fallback, for example "build" relative to the working
// folder when MIRTEL_BUILD_DIR is unset.
std::filesystem::path env_dir(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::filesystem::path(value) : std::filesystem::path(fallback);
}

using testing::read_file;

// The stream is closed at the end of the statement, before the mode changes. owner_all replaces
// the mode with read, write and execute for the owner only.
void write_executable(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path) << text;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// Wraps text in single quotes and turns each inner quote into '\'' (close, escaped quote, reopen),
// so "it's" becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The environment of this process with the given changes.
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// Where the site's pages can report from.
constexpr const char* harness_js = R"js(
function report(name, value) {
  return fetch('/report/' + encodeURIComponent(name), { method: 'POST', body: JSON.stringify(value) });
}
)js";

}  // namespace

// Installed in place of httplib's default socket options, so only SO_REUSEADDR is set. That still
// lets a port left in TIME_WAIT be bound again.
void exclusive_port(int sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

std::filesystem::path build_dir() { return env_dir("MIRTEL_BUILD_DIR", "build"); }
std::filesystem::path source_dir() { return env_dir("MIRTEL_SOURCE_DIR", "."); }

std::string page_file(const char* name) { return read_file(source_dir() / "tests/e2e/pages" / name); }

// Returns the exit code, or -1 when the pipe, start or wait fails or the child did not exit
// normally. With output set, stdout is read to end of file before waiting.
int run_program(const std::vector<std::string>& argv, std::string* output) {
  UniqueFd read_end, write_end;
  if (output) {
    int fds[2];
    // O_CLOEXEC keeps both ends out of the child except where the write end is passed on as its
    // stdout.
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  auto child = start_child({.path = argv.at(0),
                            .argv = argv,
                            .in = StdStream::null_device(),
                            .out = output ? StdStream::descriptor(write_end.get()) : StdStream::inherit(),
                            .search_path = true});
  // The parent's write end must be closed, or read never sees end of file and the loop blocks
  // after the child exits.
  write_end.reset();
  if (!child) return -1;
  if (output) {
    char buf[4096];
    ssize_t n;
    // Retries after EINTR; stops at end of file or on any other read error.
    while ((n = read(read_end.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) output->append(buf, static_cast<std::size_t>(n));
    }
  }
  auto status = child->wait();
  if (!status) return -1;
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

TestSite::TestSite(int port) : port_(port) {
  // httplib's default adds SO_REUSEPORT, which lets a second test's server share the port and
  // take some of the application's requests; one site at a time must own it.
  server_.set_socket_options(exclusive_port);
  // harness.js defines report() for pages that load it.
  server_.Get("/harness.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(harness_js, "text/javascript");
  });
  // These scripts are read from the source tree once, when the site is built, and served from
  // memory.
  for (const char* name : {"helpers.js", "frames.js"}) {
    server_.Get(std::string("/") + name,
                [js = page_file(name)](const httplib::Request&, httplib::Response& res) {
                  res.set_content(js, "text/javascript");
                });
  }
  // The report name comes from the URL. A body that is not valid JSON is kept as a JSON string.
  // Reports keep their arrival order, and waiters are woken after the lock is released.
  server_.Post(R"(/report/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    auto value = nlohmann::json::parse(req.body, nullptr, false);
    {
      std::lock_guard lock(mutex_);
      reports_[req.matches[1]].push_back(value.is_discarded() ? nlohmann::json(req.body) : value);
    }
    changed_.notify_all();
    res.set_content("{}", "application/json");
  });
  // Counts every GET by path, then returns Unhandled so normal routing still answers it.
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    if (req.method == "GET") {
      std::lock_guard lock(mutex_);
      ++hits_[req.path];
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

// stop() makes listen_after_bind return, so the join below can finish.
TestSite::~TestSite() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

// Each page is served with no-store, so the application never reuses a cached copy.
void TestSite::page(const std::string& path, std::string html) {
  server_.Get(path, [html = std::move(html)](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(html, "text/html; charset=utf-8");
  });
}

// Binding is retried until wait_for_port, since the port may still be held briefly. The server
// then listens on its own thread, and start waits until it reports running.
bool TestSite::start(std::chrono::milliseconds wait_for_port) {
  if (auto bound = eventually(
          "port " + std::to_string(port_) + " free",
          [this] { return server_.bind_to_port("127.0.0.1", port_); }, wait_for_port);
      !bound) {
    ADD_FAILURE() << bound.message();
    return false;
  }
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  auto listening = eventually(
      "the site on port " + std::to_string(port_) + " listening", [this] { return server_.is_running(); },
      settle_wait);
  if (!listening) ADD_FAILURE() << listening.message();
  return static_cast<bool>(listening);
}

std::optional<nlohmann::json> TestSite::wait_report(const std::string& name,
                                                    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate returns at once if a report already came, and it covers spurious wakeups. The
  // first report with the name is returned, not the latest.
  if (!changed_.wait_for(lock, timeout, [&] { return !reports_[name].empty(); })) return std::nullopt;
  return reports_[name].front();
}

std::vector<nlohmann::json> TestSite::reports(const std::string& name) {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock; an unknown name gives an empty list.
  return reports_[name];
}

int TestSite::hits(const std::string& path) {
  std::lock_guard lock(mutex_);
  return hits_[path];
}

// The stub xdg-open appends its first argument as a line to the opened file. Its folder goes first
// in PATH, so the application finds it before any real one.
AppProcess::AppProcess(AppOptions options) {
  auto bin = tools_.path() / "bin";
  std::filesystem::create_directories(bin);
  write_executable(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " +
                                         shell_quote((tools_.path() / "opened").string()) + "\n");

  const char* path = std::getenv("PATH");
  // The XDG variables are removed so only HOME decides where the application's folders go.
  // MIRTEL_DEV is set for every run.
  std::map<std::string, std::optional<std::string>> changes = {
      {"HOME", home_.path().string()},
      {"XDG_DATA_HOME", std::nullopt},
      {"XDG_CONFIG_HOME", std::nullopt},
      {"XDG_CACHE_HOME", std::nullopt},
      {"MIRTEL_DEV", "1"},
      {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
  };
  // Test options override these defaults, including HOME or PATH.
  for (const auto& [name, value] : options.env) changes[name] = value;
  std::string executable =
      options.executable.empty() ? (build_dir() / "mirtel").string() : options.executable.string();
  // By default the executable is build/mirtel and argv holds only its path.
  std::vector<std::string> args = options.args.empty() ? std::vector<std::string>{executable} : options.args;
  const auto log = tools_.path() / "app.log";
  // The log is truncated at each start; stdout and stderr share the one descriptor.
  UniqueFd log_file(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!log_file) {
    ADD_FAILURE() << "cannot make " << log << ": " << std::strerror(errno);
    return;
  }
  auto started = start_child({.path = executable,
                              .argv = args,
                              .environment = environment_with(changes),
                              .in = StdStream::null_device(),
                              .out = StdStream::descriptor(log_file.get()),
                              .err = StdStream::descriptor(log_file.get()),
                              .grouping = Grouping::own_group});
  // On failure child_ stays empty, so running() is false and the destructor does nothing.
  if (!started) {
    ADD_FAILURE() << "cannot start " << executable << ": " << started.error();
    return;
  }
  child_.emplace(std::move(*started));
}

AppProcess::~AppProcess() {
  if (!child_) return;
  // SIGTERM goes to the whole group first, with up to 5 s to exit. Then the group is killed, with
  // another 5 s wait.
  if (running()) {
    kill(-child_->pid(), SIGTERM);
    if (!child_->wait_for(5s)) {
      child_->kill_group();
      child_->wait_for(5s);
    }
  }
  // The web and network processes are in the same group; do not leave any behind.
  child_->kill_group();
}

// The data folder sits in the temporary home, under .local/share/ru.mirtel.app.
std::filesystem::path AppProcess::data_dir() const { return home() / ".local/share/ru.mirtel.app"; }

bool AppProcess::running() { return child_ && !child_->collect(); }

std::optional<int> AppProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (!child_) return std::nullopt;
  child_->wait_for(timeout);
  return child_->status();
}

// One line per xdg-open call, in the order they happened.
std::vector<std::string> AppProcess::opened_urls() const {
  std::vector<std::string> urls;
  std::istringstream in(read_file(tools_.path() / "opened"));
  for (std::string line; std::getline(in, line);) urls.push_back(line);
  return urls;
}

std::string AppProcess::log() const { return read_file(tools_.path() / "app.log"); }

bool screenshot(const std::filesystem::path& file) {
  // A relative name is placed under the build folder.
  auto path = file.is_absolute() ? file : build_dir() / file;
  return run_program({"import", "-window", "root", path.string()}) == 0;
}

std::optional<std::string> find_window(const std::string& name, std::chrono::milliseconds timeout) {
  std::string id;
  (void)eventually(
      "a window named " + name,
      [&] {
        std::string out;
        // --onlyvisible skips unmapped windows; the first id printed is taken. After the timeout
        // with nothing found, the answer is nullopt.
        if (run_program({"xdotool", "search", "--onlyvisible", "--name", name}, &out) != 0) return false;
        std::istringstream lines(out);
        return static_cast<bool>(std::getline(lines, id)) && !id.empty();
      },
      timeout);
  if (id.empty()) return std::nullopt;
  return id;
}

bool focus_window(const std::string& window_id) {
  // --sync waits until the window actually has focus before returning.
  return run_program({"xdotool", "windowfocus", "--sync", window_id}) == 0;
}

bool type_text(const std::string& text) {
  // Keys are typed with 15 ms between them.
  return run_program({"xdotool", "type", "--delay", "15", text}) == 0;
}

bool press_keys(const std::string& keys) { return run_program({"xdotool", "key", keys}) == 0; }

}  // namespace mirtel::e2e
