#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "read_file.h"

extern char** environ;

namespace mirtel::e2e {

namespace {

std::filesystem::path env_dir(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::filesystem::path(value) : std::filesystem::path(fallback);
}

using testing::read_file;

void write_executable(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path) << text;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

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

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Where the site's pages can report from.
constexpr const char* harness_js = R"js(
function report(name, value) {
  return fetch('/report/' + encodeURIComponent(name), { method: 'POST', body: JSON.stringify(value) });
}
)js";

}  // namespace

void exclusive_port(int sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

std::filesystem::path build_dir() { return env_dir("MIRTEL_BUILD_DIR", "build"); }
std::filesystem::path source_dir() { return env_dir("MIRTEL_SOURCE_DIR", "."); }

std::string page_file(const char* name) { return read_file(source_dir() / "tests/e2e/pages" / name); }

int run_program(const std::vector<std::string>& argv, std::string* output) {
  std::vector<std::string> args = argv;
  auto ptrs = pointers(args);
  int out_pipe[2] = {-1, -1};
  if (output && pipe2(out_pipe, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output) posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  pid_t pid = 0;
  int err = posix_spawnp(&pid, ptrs[0], &actions, nullptr, ptrs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (output) {
    close(out_pipe[1]);
    if (err == 0) {
      char buf[4096];
      ssize_t n;
      while ((n = read(out_pipe[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) output->append(buf, static_cast<std::size_t>(n));
      }
    }
    close(out_pipe[0]);
  }
  if (err != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TestSite::TestSite(int port) : port_(port) {
  // httplib's default adds SO_REUSEPORT, which lets a second test's server share the port and
  // take some of the application's requests; one site at a time must own it.
  server_.set_socket_options(exclusive_port);
  server_.Get("/harness.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(harness_js, "text/javascript");
  });
  for (const char* name : {"helpers.js", "frames.js"}) {
    server_.Get(std::string("/") + name,
                [js = page_file(name)](const httplib::Request&, httplib::Response& res) {
                  res.set_content(js, "text/javascript");
                });
  }
  server_.Post(R"(/report/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    auto value = nlohmann::json::parse(req.body, nullptr, false);
    {
      std::lock_guard lock(mutex_);
      reports_[req.matches[1]].push_back(value.is_discarded() ? nlohmann::json(req.body) : value);
    }
    changed_.notify_all();
    res.set_content("{}", "application/json");
  });
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    if (req.method == "GET") {
      std::lock_guard lock(mutex_);
      ++hits_[req.path];
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

TestSite::~TestSite() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void TestSite::page(const std::string& path, std::string html) {
  server_.Get(path, [html = std::move(html)](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(html, "text/html; charset=utf-8");
  });
}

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
  if (!changed_.wait_for(lock, timeout, [&] { return !reports_[name].empty(); })) return std::nullopt;
  return reports_[name].front();
}

std::vector<nlohmann::json> TestSite::reports(const std::string& name) {
  std::lock_guard lock(mutex_);
  return reports_[name];
}

int TestSite::hits(const std::string& path) {
  std::lock_guard lock(mutex_);
  return hits_[path];
}

AppProcess::AppProcess(AppOptions options) {
  auto bin = tools_.path() / "bin";
  std::filesystem::create_directories(bin);
  write_executable(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " +
                                         shell_quote((tools_.path() / "opened").string()) + "\n");

  const char* path = std::getenv("PATH");
  std::map<std::string, std::optional<std::string>> changes = {
      {"HOME", home_.path().string()},
      {"XDG_DATA_HOME", std::nullopt},
      {"XDG_CONFIG_HOME", std::nullopt},
      {"XDG_CACHE_HOME", std::nullopt},
      {"MIRTEL_DEV", "1"},
      {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
  };
  for (const auto& [name, value] : options.env) changes[name] = value;
  auto env = environment_with(changes);
  auto env_ptrs = pointers(env);

  std::string executable =
      options.executable.empty() ? (build_dir() / "mirtel").string() : options.executable.string();
  std::vector<std::string> args = options.args.empty() ? std::vector<std::string>{executable} : options.args;
  auto arg_ptrs = pointers(args);
  std::string log = (tools_.path() / "app.log").string();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  int err = posix_spawn(&pid_, executable.c_str(), &actions, &attr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << executable << ": " << std::strerror(err);
  }
}

AppProcess::~AppProcess() {
  if (pid_ <= 0) return;
  if (running()) {
    kill(-pid_, SIGTERM);
    if (!wait_exit(5s)) {
      kill(-pid_, SIGKILL);
      wait_exit(5s);
    }
  }
  // The web and network processes are in the same group; do not leave any behind.
  kill(-pid_, SIGKILL);
}

std::filesystem::path AppProcess::data_dir() const { return home() / ".local/share/ru.mirtel.app"; }

bool AppProcess::running() {
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = status;
    return false;
  }
  return r == 0;
}

std::optional<int> AppProcess::wait_exit(std::chrono::milliseconds timeout) {
  (void)eventually(
      "the application ended", [this] { return !running(); }, timeout);
  return status_;
}

std::vector<std::string> AppProcess::opened_urls() const {
  std::vector<std::string> urls;
  std::istringstream in(read_file(tools_.path() / "opened"));
  for (std::string line; std::getline(in, line);) urls.push_back(line);
  return urls;
}

std::string AppProcess::log() const { return read_file(tools_.path() / "app.log"); }

bool screenshot(const std::filesystem::path& file) {
  auto path = file.is_absolute() ? file : build_dir() / file;
  return run_program({"import", "-window", "root", path.string()}) == 0;
}

std::optional<std::string> find_window(const std::string& name, std::chrono::milliseconds timeout) {
  std::string id;
  (void)eventually(
      "a window named " + name,
      [&] {
        std::string out;
        if (run_program({"xdotool", "search", "--onlyvisible", "--name", name}, &out) != 0) return false;
        std::istringstream lines(out);
        return static_cast<bool>(std::getline(lines, id)) && !id.empty();
      },
      timeout);
  if (id.empty()) return std::nullopt;
  return id;
}

bool focus_window(const std::string& window_id) {
  return run_program({"xdotool", "windowfocus", "--sync", window_id}) == 0;
}

bool type_text(const std::string& text) {
  return run_program({"xdotool", "type", "--delay", "15", text}) == 0;
}

bool press_keys(const std::string& keys) { return run_program({"xdotool", "key", keys}) == 0; }

}  // namespace mirtel::e2e
