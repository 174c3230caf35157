// The self-update as the user meets it: the question about 8 seconds after start, "Позже",
// a failed download, signed updates that never come up, a launch through the dynamic loader,
// and a signed update that replaces the executable and restarts it as a new process that
// inherits nothing of the old one.
// The application builds used here ask 127.0.0.1:MIRTEL_UPDATE_E2E_PORT for updates and hold
// keep-awake with the recorder update_e2e_keep_awake.sh.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "harness.h"
#include "process_state.h"
#include "read_file.h"
#include "update_e2e_support.h"

namespace mirtel::e2e {
namespace {

const std::string dialog_title = "Обновление Mirtel";
const std::string old_version = "1.2.8";
const std::string new_version = MIRTEL_UPDATE_E2E_NEW_VERSION;
const std::string question_text = "Вышла новая версия приложения Mirtel — " + new_version +
                                  ".\nОбновить сейчас? Приложение перезапустится, займёт меньше минуты.";

std::string failure_text(const std::string& description) {
  return "Не получилось обновить: " + description + ".\nСкачайте новую версию на mirtel.ru/download";
}

#if defined(MIRTEL_SANITIZED)
constexpr auto start_slack = std::chrono::seconds(15);  // the sanitized application comes up slowly
#else
constexpr auto start_slack = std::chrono::seconds(0);
#endif

// The page's colour, so a picture of the screen shows whether the page is painted.
constexpr std::array<int, 3> page_colour = {0x1e, 0x6b, 0x52};

// The page reports its version; with "?awake" it takes keep-awake at once and releases it
// when the test's control route names its version.
const std::string page_html = R"(<!doctype html><meta charset="utf-8">
<style>
body { margin: 0; height: 100vh; display: grid; place-items: center; }
body { background: #1e6b52; color: #fff; font: 48px sans-serif; }
</style>
<div id="v">Mirtel</div>
<script src="/harness.js"></script>
<script>
const v = window.__mirtelAppV;
document.getElementById('v').textContent = 'Mirtel ' + v;
report('version', v);
if (location.search === '?awake') {
  window.__mirtelAgent('agent_awake', {on: true})
    .then(() => report('awake-on', v), e => report('awake-on', String(e)));
  (async () => {
    for (;;) {
      await new Promise(r => setTimeout(r, 200));
      if (await (await fetch('/control')).text() !== 'release ' + v) continue;
      await window.__mirtelAgent('agent_awake', {on: false});
      report('awake-off', v);
      return;
    }
  })();
}
</script>)";

using testing::alive;
using testing::our_children;
using testing::process_state;
using testing::read_file;

// Whether the dialog window id is still shown.
bool dialog_shown(const std::string& id) {
  std::string ids;
  run_program({"xdotool", "search", "--name", dialog_title}, &ids);
  std::istringstream lines(ids);
  for (std::string line; std::getline(lines, line);)
    if (line == id) return true;
  return false;
}

// The ids of every visible window with the dialogs' title.
std::vector<std::string> dialogs_shown() {
  std::string out;
  run_program({"xdotool", "search", "--onlyvisible", "--name", dialog_title}, &out);
  std::vector<std::string> ids;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) ids.push_back(line);
  return ids;
}

bool alert_shows(const std::string& text, std::chrono::milliseconds timeout) {
  std::vector<std::string> seen;
  const bool shown = static_cast<bool>(eventually(
      "the alert [" + text + "]",
      [&] {
        seen = alert_texts();
        return std::find(seen.begin(), seen.end(), text) != seen.end();
      },
      timeout));
  if (!shown) {
    std::string all;
    for (const auto& t : seen) all += "\n[" + t + "]";
    ADD_FAILURE() << "no alert reads [" << text << "]; shown:" << all;
  }
  return shown;
}

// One start of the keep-awake recorder: its process, the watcher it holds, the watcher's
// command line.
struct AwakeStart {
  pid_t recorder = 0;
  pid_t watcher = 0;
  std::string command;
};

std::vector<AwakeStart> awake_starts(const std::filesystem::path& log) {
  std::vector<AwakeStart> starts;
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);) {
    AwakeStart s;
    std::istringstream fields(line);
    fields >> s.recorder >> s.watcher;
    std::getline(fields >> std::ws, s.command);
    starts.push_back(s);
  }
  return starts;
}

// Which of the two builds a file is, in words: a failure then says what lies there without
// printing megabytes of it.
std::string build_at(const std::filesystem::path& file) {
  const std::string content = read_file(file);
  if (content == read_file(MIRTEL_UPDATE_E2E_OLD)) return "the previous version";
  if (content == read_file(MIRTEL_UPDATE_E2E_NEW)) return "the new version";
  return "neither build: " + std::to_string(content.size()) + " bytes beginning [" +
         content.substr(0, std::min<std::size_t>(content.size(), 40)) + "]";
}

// Names in the folder that an installation stages its files under, besides the user's notes.
std::vector<std::string> staging_leftovers(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (name.starts_with(".mirtel-update-") && name != ".mirtel-update-notes") names.push_back(name);
  }
  return names;
}

bool shows_page_colour(int x, int y) {
  auto colour = screen_colour(x, y);
  if (!colour) return false;
  for (int i = 0; i < 3; ++i)
    if (std::abs((*colour)[i] - page_colour[i]) > 4) return false;
  return true;
}

// The restarted application, which is no child the harness knows: it ends with its whole
// session when the test ends.
class Successor {
 public:
  Successor() = default;
  Successor(Successor&& other) noexcept : pid(std::exchange(other.pid, -1)) {}
  Successor& operator=(Successor&&) = delete;
  ~Successor() {
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid_t pid = -1;
};

class UpdateE2E : public ::testing::Test {
 protected:
  // A restarted application outlives the process the harness started; once that one ends, it
  // is handed to this process, which can then see it, and end it.
  static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

  void SetUp() override {
    site_.page("/", page_html);
    site_.server().Get("/control", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(control_mutex_);
      res.set_content(control_, "text/plain");
    });
    ASSERT_TRUE(site_.start());
    // A copy of the running build, so installing over it leaves the build tree alone.
    app_dir_ = scratch_.path() / "app";
    std::filesystem::create_directories(app_dir_);
    executable_ = app_dir_ / "mirtel";
    std::filesystem::copy_file(MIRTEL_UPDATE_E2E_OLD, executable_);
    options_.executable = executable_;
  }

  void serve(const std::filesystem::path& mirtel) {
    service_.reset();  // its port first
    service_ = std::make_unique<UpdateService>(scratch_, mirtel, new_version);
    ASSERT_TRUE(service_->started);
  }

  void control(const std::string& text) {
    std::lock_guard lock(control_mutex_);
    control_ = text;
  }

  // Starts the application and waits for the question, which must not come before 8 seconds
  // after the start; takes its picture, checks its text and gives it focus. Answers its window
  // id.
  std::string start_until_question(std::optional<AppProcess>& app, const std::string& shot) {
    // The dialogs of an earlier case's application may take a while to go from the screen.
    if (auto gone = eventually(
            "an earlier case's dialogs gone", [] { return dialogs_shown().empty(); }, settle_wait);
        !gone)
      ADD_FAILURE() << gone.message();
    const auto launched = std::chrono::steady_clock::now();
    app.emplace(options_);
    auto id = find_window(dialog_title, window_wait + start_slack);
    const auto after = std::chrono::steady_clock::now() - launched;
    if (!id) {
      ADD_FAILURE() << "no update question within " << (window_wait + start_slack).count()
                    << " s of the start (the setup step starts the update task)\n"
                    << app->log();
      return {};
    }
    EXPECT_GE(after, 8s) << "the question came before the 8 seconds' delay was over";
    auto version = site_.wait_report("version", report_wait);
    if (!version) {
      ADD_FAILURE() << "the page never reported its version\n" << app->log();
    } else {
      EXPECT_EQ(*version, old_version) << "the page reported another version";
    }
    alert_shows(question_text, window_wait);
    EXPECT_TRUE(focus_window(*id));
    screenshot(shot);
    return *id;
  }

  // Accepts the question and waits for the failure dialog; answers whether it came.
  bool accept_until_failure(AppProcess& app, const std::string& question, std::chrono::seconds more = 0s) {
    if (!press_keys("Return")) return false;
    if (auto gone = eventually(
            "the question gone after \"Обновить\"", [&] { return !dialog_shown(question); }, settle_wait);
        !gone) {
      ADD_FAILURE() << gone.message();
      return false;
    }
    auto failure = find_window(dialog_title, window_wait + more);
    if (!failure) ADD_FAILURE() << "no failure dialog\n" << app.log();
    return failure.has_value();
  }

  TempDir scratch_;
  TestSite site_;
  std::unique_ptr<UpdateService> service_;
  std::filesystem::path app_dir_;
  std::filesystem::path executable_;
  AppOptions options_;
  std::mutex control_mutex_;
  std::string control_;
};

TEST_F(UpdateE2E, LaterEndsTheOfferAndKeepsTheVersion) {
  serve(MIRTEL_UPDATE_E2E_NEW);
  std::optional<AppProcess> app;
  auto id = start_until_question(app, "e2e-update-question.png");
  ASSERT_FALSE(id.empty());
  // Focus starts on "Обновить"; the next button is "Позже".
  ASSERT_TRUE(press_keys("Tab"));
  ASSERT_TRUE(press_keys("Return"));
  EXPECT_TRUE(eventually(
      "the question gone after \"Позже\"", [&] { return !dialog_shown(id); }, settle_wait));
  EXPECT_TRUE(app->running());
  EXPECT_EQ(service_->manifest_hits(), 1);
  EXPECT_EQ(service_->archive_hits(), 0);
  EXPECT_EQ(build_at(executable_), "the previous version");
}

TEST_F(UpdateE2E, MissingArchiveShowsTheFailureDialog) {
  serve(MIRTEL_UPDATE_E2E_NEW);
  service_->archive_missing = true;
  std::optional<AppProcess> app;
  auto id = start_until_question(app, "e2e-update-question-accept.png");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(accept_until_failure(*app, id));
  alert_shows(failure_text("Download request failed with status: 404 Not Found"), window_wait);
  screenshot("e2e-update-failure.png");
  EXPECT_EQ(service_->archive_hits(), 1);
  EXPECT_TRUE(app->running());
  EXPECT_EQ(build_at(executable_), "the previous version");
}

// A new version is trusted only once its window is up: one that cannot be run, ends early or
// late, or hangs without a window is ended, and the previous one stays in place and running.
TEST_F(UpdateE2E, SignedUpdateThatDoesNotComeUpKeepsThePreviousVersion) {
  const auto pid_file = scratch_.path() / "new-pid";
  const std::string record_pid = "echo $$ > '" + pid_file.string() + "'\n";
  struct Case {
    const char* name;
    std::string mirtel;
    std::string description;
    std::chrono::seconds waits = 0s;  // the new version's time to come up, before the dialog
  };
  const Case cases[] = {
      {"unrunnable", "signed, but no program\n",
       "the new version cannot be started: Exec format error (os error 8)"},
      // As a build whose libraries are missing here: the loader ends it at once.
      {"ends-at-once", "#!/bin/sh\n" + record_pid + "exit 127\n",
       "the new version cannot be started: it ended with status 127 before its window opened"},
      {"crashes-after-2s", "#!/bin/sh\n" + record_pid + "sleep 2\nexit 3\n",
       "the new version cannot be started: it ended with status 3 before its window opened"},
      {"hangs", "#!/bin/sh\n" + record_pid + "exec sleep 600\n",
       "the new version cannot be started: its window did not open within 60 seconds", 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pid_file);
    auto broken = scratch_.path() / c.name;
    std::ofstream(broken) << c.mirtel;
    serve(broken);
    std::optional<AppProcess> app;
    auto id = start_until_question(app, std::string("e2e-update-question-") + c.name + ".png");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(accept_until_failure(*app, id, c.waits));
    alert_shows(failure_text(c.description), window_wait);
    screenshot(std::string("e2e-update-") + c.name + ".png");
    EXPECT_TRUE(app->running()) << "the previous version stopped running\n" << app->log();
    EXPECT_EQ(build_at(executable_), "the previous version") << "the previous version is not back";
    EXPECT_TRUE(staging_leftovers(app_dir_).empty());
    const std::string started = read_file(pid_file);
    if (!started.empty()) {
      EXPECT_TRUE(eventually(
          "the new version ended", [&] { return !alive(std::stoi(started)); }, settle_wait));
    }
  }
}

// Started through the dynamic loader, the kernel runs the loader: the update must not take it
// for the application's own executable.
TEST_F(UpdateE2E, StartedThroughTheLoaderRefusesAndKeepsTheLoader) {
  const std::filesystem::path system_loader = "/lib64/ld-linux-x86-64.so.2";
  if (!std::filesystem::exists(system_loader)) GTEST_SKIP() << "no x86-64 loader here";
  const auto loader = app_dir_ / "ld-linux-x86-64.so.2";
  std::filesystem::copy_file(system_loader, loader);
  const std::string loader_bytes = read_file(loader);
  options_.executable = loader;
  options_.args = {loader.string(), executable_.string()};
  serve(MIRTEL_UPDATE_E2E_NEW);
  std::optional<AppProcess> app;
  auto id = start_until_question(app, "e2e-update-question-loader.png");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(accept_until_failure(*app, id));
  alert_shows(failure_text("the application was started through another program (" + loader.string() +
                           "); start the application itself to update it"),
              window_wait);
  screenshot("e2e-update-loader.png");
  EXPECT_TRUE(app->running()) << app->log();
  EXPECT_TRUE(read_file(loader) == loader_bytes) << "the loader was replaced";
  EXPECT_EQ(build_at(executable_), "the previous version");
  EXPECT_TRUE(staging_leftovers(app_dir_).empty());
}

// Two instances of one executable get the question and both answer "Обновить" at once. Their
// installations take turns: with a new version that fails after a moment both put the previous
// one back and keep running; with a good one exactly one new process runs it, and the other
// instance, whose executable has been replaced meanwhile, says so and keeps running.
TEST_F(UpdateE2E, TwoInstancesUpdatingAtOnceLeaveOneWorkingProgram) {
  struct Case {
    const char* name;
    std::string mirtel;  // empty: the good new build
    bool comes_up;
  };
  const Case cases[] = {
      {"fails-after-a-moment", "#!/bin/sh\nsleep 0.5\nexit 3\n", false},
      {"good", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::copy_file(MIRTEL_UPDATE_E2E_OLD, executable_,
                               std::filesystem::copy_options::overwrite_existing);
    const auto broken = scratch_.path() / c.name;
    if (!c.comes_up) std::ofstream(broken) << c.mirtel;
    serve(c.comes_up ? std::filesystem::path(MIRTEL_UPDATE_E2E_NEW) : broken);
    const std::size_t versions_before = site_.reports("version").size();
    ASSERT_TRUE(eventually(
        "an earlier case's dialogs gone", [] { return dialogs_shown().empty(); }, settle_wait));
    std::optional<AppProcess> first, second;
    first.emplace(options_);
    second.emplace(options_);
    std::vector<std::string> questions;
    ASSERT_TRUE(eventually(
        "two update questions",
        [&] {
          questions = dialogs_shown();
          return questions.size() == 2;
        },
        window_wait + start_slack))
        << questions.size() << " update questions shown, not 2\n"
        << first->log() << second->log();
    screenshot(std::string("e2e-update-two-questions-") + c.name + ".png");
    for (const auto& id : questions) {
      ASSERT_TRUE(focus_window(id));
      ASSERT_TRUE(press_keys("Return"));
    }

    std::vector<std::string> failures;
    if (c.comes_up) {
      // One instance hands over and ends; the other finds its executable replaced.
      ASSERT_TRUE(eventually(
          "one failure dialog, and one instance ended",
          [&] {
            failures = dialogs_shown();
            return failures.size() == 1 && first->running() != second->running();
          },
          report_wait))
          << failures.size() << " failure dialogs; first instance "
          << (first->running() ? "running" : "ended") << ", second "
          << (second->running() ? "running" : "ended") << "\n"
          << first->log() << second->log();
      alert_shows(failure_text("the executable has been replaced since the application started"),
                  window_wait);
      EXPECT_EQ(build_at(executable_), "the new version");
      ASSERT_TRUE(eventually(
          "the new version's page reported",
          [&] {
            auto versions = site_.reports("version");
            return std::count(versions.begin() + static_cast<long>(versions_before), versions.end(),
                              nlohmann::json(new_version)) >= 1;
          },
          report_wait));
      // Only the new process runs the file now at the path: the old ones run files since removed.
      std::vector<Successor> successors;
      for (pid_t child : our_children())
        if (alive(child) && process_executable(child) == executable_) successors.emplace_back().pid = child;
      EXPECT_EQ(successors.size(), 1u) << "processes running the new version";
      auto versions = site_.reports("version");
      EXPECT_EQ(std::count(versions.begin() + static_cast<long>(versions_before), versions.end(),
                           nlohmann::json(new_version)),
                1)
          << "pages of the new version";
    } else {
      ASSERT_TRUE(eventually(
          "two failure dialogs",
          [&] {
            failures = dialogs_shown();
            return failures.size() == 2;
          },
          report_wait))
          << failures.size() << " failure dialogs, not 2\n"
          << first->log() << second->log();
      const std::string text =
          failure_text("the new version cannot be started: it ended with status 3 before its window opened");
      EXPECT_TRUE(eventually(
          "both instances showing [" + text + "]",
          [&] {
            auto seen = alert_texts();
            return std::count(seen.begin(), seen.end(), text) == 2;
          },
          window_wait));
      EXPECT_TRUE(first->running() && second->running()) << "an instance stopped running";
      EXPECT_EQ(build_at(executable_), "the previous version") << "the previous version is not back";
    }
    screenshot(std::string("e2e-update-two-") + c.name + ".png");
    EXPECT_EQ(::access(executable_.c_str(), X_OK), 0);
    EXPECT_TRUE(staging_leftovers(app_dir_).empty());
  }
}

TEST_F(UpdateE2E, SignedUpdateRestartsAsANewProcessThatInheritsNothing) {
  const auto awake_log = scratch_.path() / "awake.log";
  options_.env["MIRTEL_DEV_URL"] = "http://localhost:3100/?awake";
  options_.env["MIRTEL_E2E_AWAKE_LOG"] = awake_log.string();
  // A folder of the user's that looks like an installation's must outlive the update.
  const auto notes = app_dir_ / ".mirtel-update-notes";
  std::filesystem::create_directories(notes);
  std::ofstream(notes / "todo.txt") << "read the release notes";
  serve(MIRTEL_UPDATE_E2E_NEW);
  std::optional<AppProcess> app;
  auto id = start_until_question(app, "e2e-update-question-install.png");
  ASSERT_FALSE(id.empty());
  auto awake_on = site_.wait_report("awake-on", report_wait);
  ASSERT_TRUE(awake_on) << "the page never reported taking keep-awake\n" << app->log();
  ASSERT_EQ(*awake_on, old_version);
  auto starts = awake_starts(awake_log);
  ASSERT_EQ(starts.size(), 1u);
  const AwakeStart held = starts[0];
  EXPECT_EQ(held.command, "/usr/bin/tail --pid=" + std::to_string(app->pid()) + " -f /dev/null");
  ASSERT_TRUE(alive(held.recorder) && alive(held.watcher));

  ASSERT_TRUE(press_keys("Return"));
  ASSERT_TRUE(eventually(
      "the restarted page's version", [&] { return site_.reports("version").size() >= 2; }, report_wait))
      << app->log();
  EXPECT_EQ(site_.reports("version")[1], new_version) << "the restarted page reported another version";

  // Once the new one is up, the old process ends as a quit does, and takes its keep-awake
  // child with it.
  auto status = app->wait_exit(settle_wait);
  EXPECT_TRUE(status) << "the old process is still running\n" << app->log();
  EXPECT_TRUE(eventually(
      "the old keep-awake child ended with the restart",
      [&] { return !alive(held.recorder) && !alive(held.watcher); }, settle_wait));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

  // The new process: this executable, a session of its own.
  Successor successor;
  ASSERT_TRUE(eventually(
      "a process running the installed executable",
      [&] {
        for (pid_t child : our_children())
          if (alive(child) && process_executable(child) == executable_) successor.pid = child;
        return successor.pid > 0;
      },
      settle_wait));
  EXPECT_EQ(process_state(successor.pid)->session, successor.pid);
  // Whatever else the old process started ends with it.
  EXPECT_TRUE(eventually(
      "every process of the old one ended",
      [&] {
        for (pid_t child : our_children())
          if (child != successor.pid && alive(child)) return false;
        return true;
      },
      settle_wait));

  // The new process takes keep-awake for itself and releases it.
  ASSERT_TRUE(eventually(
      "the restarted page taking keep-awake", [&] { return site_.reports("awake-on").size() >= 2; },
      report_wait));
  EXPECT_EQ(site_.reports("awake-on")[1], new_version);
  starts = awake_starts(awake_log);
  ASSERT_EQ(starts.size(), 2u);
  const AwakeStart own = starts[1];
  EXPECT_EQ(own.command, "/usr/bin/tail --pid=" + std::to_string(successor.pid) + " -f /dev/null");
  EXPECT_TRUE(alive(own.recorder) && alive(own.watcher));
  control("release " + new_version);
  auto released = site_.wait_report("awake-off", report_wait);
  ASSERT_TRUE(released) << "the restarted page never reported releasing keep-awake";
  EXPECT_EQ(*released, new_version);
  EXPECT_TRUE(eventually(
      "the keep-awake child ended with its release",
      [&] { return !alive(own.recorder) && !alive(own.watcher); }, settle_wait));

  EXPECT_EQ(build_at(executable_), "the new version");
  struct stat st {};
  ASSERT_EQ(stat(executable_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(staging_leftovers(app_dir_).empty());
  EXPECT_EQ(read_file(notes / "todo.txt"), "read the release notes") << "the user's folder was removed";

  // The window (1280 by 860, centred on 1600 by 1000) shows the restarted page once painted.
  EXPECT_TRUE(eventually(
      "the restarted window showing the page",
      [] { return shows_page_colour(300, 200) && shows_page_colour(1300, 800); }, settle_wait));
  screenshot("e2e-update-restarted.png");
}

}  // namespace
}  // namespace mirtel::e2e
