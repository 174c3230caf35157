/*
 * Runs update_task end to end against a local HTTP server that serves a manifest and a signed
 * tar.gz archive. The UpdateSteps install, start_new, tidy and end are replaced by recording fakes
 * that work on a temporary target file. run_task spawns the coroutine on the app's runtime and
 * pumps the fake app's main queue on the test thread until it ends, so dialogs are answered as the
 * main thread would answer them. Fixture fields such as install_result_, start_result_ and
 * on_start_ steer each case, and the records installed_, started_with_, ends_, tidies_ and the
 * app's dialogs are checked afterwards. One test starts real shell scripts as the new version.
 */
#include "update/update_task.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "base/handover.h"
#include "eventually.h"
#include "expect_ok.h"
#include "fake_app.h"
#include "process_state.h"
#include "read_file.h"
#include "update/update_test_support.h"

namespace mirtel::update {
namespace {

using mirtel::testing::FakeApp;
using mirtel::testing::TempDir;
using testing::base64;
using testing::Bytes;
using testing::make_tar_gz;
using testing::MinisignKeys;
using ::mirtel::testing::read_file;

// The service's update endpoint and archive on a local port.
class UpdateServer {
 public:
  // Three routes: the manifest, the archive, and a redirect to the archive.
  UpdateServer() {
    server_.Get("/dl/latest.json", [this](const httplib::Request& req, httplib::Response& res) {
      // Handlers run on the server thread, hence atomic counters and the mutex for the recorded
      // headers.
      ++manifest_requests;
      record_user_agent(req);
      res.status = manifest_status;
      res.set_content(manifest, "application/json");
    });
    server_.Get("/dl/mirtel.tar.gz", [this](const httplib::Request& req, httplib::Response& res) {
      ++archive_requests;
      record_user_agent(req);
      std::lock_guard lock(mutex_);
      // The last Accept header the archive route saw, compared later against
      // "application/octet-stream".
      archive_accept_ = req.get_header_value("Accept");
      res.status = archive_status;
      res.set_content(std::string(archive.begin(), archive.end()), "application/gzip");
    });
    server_.Get("/dl/moved.tar.gz", [](const httplib::Request&, httplib::Response& res) {
      // Lets a test check that the download follows a redirect to the archive.
      res.set_redirect("/dl/mirtel.tar.gz");
    });
    // Any free loopback port is used. The constructor waits until the server runs so the task's
    // first request cannot arrive before it listens.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    EXPECT_TRUE(
        mirtel::testing::eventually("the update server listening", [this] { return server_.is_running(); }));
  }
  // stop must come before join, or listen_after_bind would not return and join would block.
  ~UpdateServer() {
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Set before the task runs.
  std::string manifest;
  // A status other than 200 makes the route answer with that error.
  int manifest_status = 200;
  Bytes archive;
  int archive_status = 200;

  // Written by the server thread, read after the task has ended.
  std::atomic<int> manifest_requests = 0;
  std::atomic<int> archive_requests = 0;
  // A copy is returned under the lock, since the server thread may still write.
  std::string archive_accept() {
    std::lock_guard lock(mutex_);
    return archive_accept_;
  }
  std::vector<std::string> user_agents() {
    std::lock_guard lock(mutex_);
    return user_agents_;
  }

 private:
  void record_user_agent(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    user_agents_.push_back(req.get_header_value("User-Agent"));
  }

  std::mutex mutex_;
  std::string archive_accept_;
  std::vector<std::string> user_agents_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class UpdateTaskTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { keys_ = std::make_unique<MinisignKeys>(); }
  static void TearDownTestSuite() { keys_.reset(); }

  // Every test starts with the target holding "old build", an archive with one executable entry
  // holding "new build", a signature over that archive, and an offer of 1.3.0.
  void SetUp() override {
    std::ofstream(target_) << "old build";
    server_.archive = make_tar_gz({testing::file_entry("mirtel", "new build")});
    good_signature_ = base64(keys_->sign(server_.archive));
    offer("1.3.0", good_signature_);
  }

  // The signature text goes into the manifest verbatim, and archive_path picks which route the
  // manifest's url names.
  void offer(const std::string& version, const std::string& signature,
             const std::string& archive_path = "/dl/mirtel.tar.gz") {
    server_.manifest =
        R"({"version": ")" + version +
        R"(", "notes": "", "pub_date": "2026-12-01T00:00:00Z", "platforms": {"linux-x64": {"url": ")" +
        server_.url(archive_path) + R"(", "signature": ")" + signature + R"("}}})";
  }

  // The config names current version 1.2.8 and platform linux-x64 with no delay. install records
  // the archive, then fails with install_result_ or passes the archive to install_executable over
  // target_. start_new records the target's content and returns start_result_.
  UpdateSteps steps() {
    return UpdateSteps{
        .config = {server_.url("/dl/latest.json"), keys_->public_key_base64(), "1.2.8", "linux-x64",
                   "Mirtel/1.2.8"},
        .site_host = "mirtel.ru",
        .delay = std::chrono::milliseconds(0),
        .tidy = [this] { ++tidies_; },
        .install = [this](const Bytes& archive) -> Outcome<Installation> {
          installed_.push_back(archive);
          if (!install_result_) return install_result_.failure();
          return install_executable(archive, target_);
        },
        .start_new =
            [this] {
              // Reading the target here shows which build was in place when the new process would
              // have started.
              started_with_.push_back(read_file(target_));
              if (on_start_) on_start_();
              return start_result_;
            },
        .end = [this] { ++ends_; },
    };
  }

  // Staging folders left beside the target.
  std::vector<std::string> leftovers() const {
    // Everything in the application folder except the target counts as a staging leftover.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(app_dir_.path()))
      if (e.path() != target_) names.push_back(e.path().filename().string());
    return names;
  }

  // Runs the task to its end, answering its dialogs on this thread as the main thread would.
  void run_task(App& app, FakeApp& main_thread, UpdateSteps s) {
    // The task waits on dialogs that only run_main_queue answers, so the test polls the future
    // every 2 ms and runs the queue between polls. One more pass after it ends runs whatever the
    // task's last step posted.
    auto done = asio::co_spawn(app.runtime().executor(), update_task(app, std::move(s)), asio::use_future);
    while (done.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready)
      main_thread.run_main_queue();
    done.get();
    main_thread.run_main_queue();
  }
  void run_task() { run_task(app_, app_, steps()); }

  // One key pair for the whole suite, made in SetUpTestSuite.
  static std::unique_ptr<MinisignKeys> keys_;
  TempDir home_;
  FakeApp app_{home_.path()};
  UpdateServer server_;
  std::string good_signature_;
  TempDir app_dir_;
  // Declared after app_dir_ because members initialize in declaration order, and this one needs
  // app_dir_'s path.
  std::filesystem::path target_ = app_dir_.path() / "mirtel";
  std::vector<Bytes> installed_;
  // Default-constructed, these are success, so steps install and start unless a test sets a
  // failure.
  Outcome<void> install_result_;
  Outcome<void> start_result_;
  std::function<void()> on_start_;
  std::vector<std::string> started_with_;
  int tidies_ = 0;
  int ends_ = 0;
};

std::unique_ptr<MinisignKeys> UpdateTaskTest::keys_;

const std::string question_text =
    "Вышла новая версия приложения Mirtel — 1.3.0.\nОбновить сейчас? Приложение перезапустится, займёт "
    "меньше минуты.";

void expect_question(const MessageDialog& d, const std::string& text = question_text) {
  EXPECT_EQ(d.title, "Обновление Mirtel");
  EXPECT_EQ(d.message, text);
  EXPECT_EQ(d.kind, MessageKind::info);
  EXPECT_EQ(d.accept_label, "Обновить");
  EXPECT_EQ(d.decline_label, "Позже");
}

void expect_failure(const MessageDialog& d, const std::string& description) {
  EXPECT_EQ(d.title, "Обновление Mirtel");
  EXPECT_EQ(d.message,
            "Не получилось обновить: " + description + ".\nСкачайте новую версию на mirtel.ru/download");
  EXPECT_EQ(d.kind, MessageKind::warning);
  EXPECT_TRUE(d.accept_label.empty() && d.decline_label.empty());
}

// Each version is equal to or older than 1.2.8 by precedence. That makes four manifest requests
// and no archive request.
TEST_F(UpdateTaskTest, StaysSilentWhenNoNewerVersionIsOffered) {
  for (const char* version : {"1.2.8", "1.2.8+7", "1.2.8-rc.2", "1.0.0"}) {
    offer(version, "c2ln");
    app_.ask_answer = true;
    run_task();
    EXPECT_TRUE(app_.dialogs.empty()) << version;
  }
  EXPECT_EQ(server_.manifest_requests, 4);
  EXPECT_EQ(server_.archive_requests, 0);
}

// Every case fails before the question, so none shows a dialog and none downloads.
TEST_F(UpdateTaskTest, StaysSilentWhenTheCheckFails) {
  app_.ask_answer = true;
  struct Case {
    const char* name;
    std::function<void(UpdateServer&, UpdateSteps&)> setup;
  };
  // "nothing listening" points at port 1 on loopback, where the test expects no server.
  const Case cases[] = {
      {"manifest answered 500", [](UpdateServer& s, UpdateSteps&) { s.manifest_status = 500; }},
      {"manifest answered 404", [](UpdateServer& s, UpdateSteps&) { s.manifest_status = 404; }},
      {"manifest not JSON", [](UpdateServer& s, UpdateSteps&) { s.manifest = "<html>"; }},
      {"no entry for this platform",
       [](UpdateServer& s, UpdateSteps&) {
         s.manifest = R"({"version": "9.0.0", "platforms": {"darwin-x64": {"url": "u", "signature": "s"}}})";
       }},
      {"nothing listening",
       [](UpdateServer&, UpdateSteps& st) { st.config.endpoint = "http://127.0.0.1:1/dl/latest.json"; }},
      {"endpoint not http",
       [](UpdateServer&, UpdateSteps& st) { st.config.endpoint = "file:///etc/passwd"; }},
      {"unreadable key", [](UpdateServer&, UpdateSteps& st) { st.config.pubkey = "AAAA"; }},
  };
  for (const auto& c : cases) {
    // The server and the steps are reset per case because each setup changes them.
    offer("1.3.0", good_signature_);
    server_.manifest_status = 200;
    UpdateSteps s = steps();
    c.setup(server_, s);
    run_task(app_, app_, s);
    EXPECT_TRUE(app_.dialogs.empty()) << c.name;
  }
  EXPECT_EQ(server_.archive_requests, 0);
  EXPECT_TRUE(installed_.empty());
}

// A declined question leaves exactly one dialog, and no download, install or end.
TEST_F(UpdateTaskTest, DeclineEndsWithoutDownloading) {
  app_.ask_answer = false;
  run_task();
  ASSERT_EQ(app_.dialogs.size(), 1u);
  expect_question(app_.dialogs[0]);
  EXPECT_EQ(server_.archive_requests, 0);
  EXPECT_TRUE(installed_.empty());
  EXPECT_EQ(ends_, 0);
}

TEST_F(UpdateTaskTest, QuestionShowsTheVersionAsTheManifestWritesIt) {
  offer("v2.0.0-beta.1", "c2ln");
  run_task();
  ASSERT_EQ(app_.dialogs.size(), 1u);
  expect_question(app_.dialogs[0],
                  "Вышла новая версия приложения Mirtel — v2.0.0-beta.1.\nОбновить сейчас? Приложение "
                  "перезапустится, займёт меньше минуты.");
}

// A dialog facility that loses the question without answering it.
class LosingApp : public FakeApp {
 public:
  using FakeApp::FakeApp;
  // Keeps the dialog and drops the callback without calling it.
  void ask(MessageDialog dialog, std::function<void(bool)>) override { lost.push_back(std::move(dialog)); }
  std::vector<MessageDialog> lost;
};

// The task still finishes, downloads nothing and shows nothing more, as with a decline.
TEST_F(UpdateTaskTest, ALostAnswerCountsAsDecline) {
  LosingApp app(home_.path());
  run_task(app, app, steps());
  EXPECT_EQ(app.lost.size(), 1u);
  EXPECT_EQ(server_.archive_requests, 0);
  EXPECT_TRUE(app.dialogs.empty());
}

// The failure dialog carries the downloader's own text for the 404.
TEST_F(UpdateTaskTest, ArchiveAnswered404ShowsTheFailureDialog) {
  app_.ask_answer = true;
  server_.archive_status = 404;
  run_task();
  ASSERT_EQ(app_.dialogs.size(), 2u);
  expect_question(app_.dialogs[0]);
  expect_failure(app_.dialogs[1], "Download request failed with status: 404 Not Found");
  EXPECT_TRUE(installed_.empty());
  EXPECT_EQ(ends_, 0);
}

// The signature is valid for other bytes, so verification fails and install is never called.
TEST_F(UpdateTaskTest, SignatureOfOtherBytesShowsTheFailureDialog) {
  app_.ask_answer = true;
  offer("1.3.0", base64(keys_->sign(Bytes{'o', 't', 'h', 'e', 'r'})));
  run_task();
  ASSERT_EQ(app_.dialogs.size(), 2u);
  expect_failure(app_.dialogs[1], "the signature does not match the update");
  EXPECT_TRUE(installed_.empty());
  EXPECT_EQ(ends_, 0);
}

// A valid signature from a key pair other than the configured one.
TEST_F(UpdateTaskTest, SignatureByAnotherKeyShowsTheFailureDialog) {
  app_.ask_answer = true;
  MinisignKeys stranger;
  offer("1.3.0", base64(stranger.sign(server_.archive)));
  run_task();
  ASSERT_EQ(app_.dialogs.size(), 2u);
  expect_failure(app_.dialogs[1], "the signature was made with a different key");
  EXPECT_TRUE(installed_.empty());
}

// A trailing full stop in the failure text is dropped, because the dialog adds its own.
TEST_F(UpdateTaskTest, InstallFailureShowsItsTextEndedByOneFullStop) {
  const struct {
    std::string failure, shown;
  } cases[] = {
      {"Permission denied (os error 13)", "Permission denied (os error 13)"},
      {"Disk quota exceeded.", "Disk quota exceeded"},
  };
  for (const auto& c : cases) {
    app_.dialogs.clear();
    installed_.clear();
    app_.ask_answer = true;
    install_result_ = fail(c.failure);
    run_task();
    ASSERT_EQ(app_.dialogs.size(), 2u) << c.failure;
    expect_failure(app_.dialogs[1], c.shown);
    EXPECT_EQ(installed_.size(), 1u);
    EXPECT_EQ(ends_, 0);
  }
}

// The version is 900,006 characters, over the length limit, so the check fails silently and the
// archive is never requested.
TEST_F(UpdateTaskTest, RunawayVersionIsNoOffer) {
  app_.ask_answer = true;
  offer("1.3.0-" + std::string(900'000, 'a'), good_signature_);
  run_task();
  EXPECT_TRUE(app_.dialogs.empty());
  EXPECT_EQ(server_.archive_requests, 0);
}

// The full success path: both requests carry the configured user agent, the archive is requested
// as octet-stream, installed once with the served bytes, and started with "new build" in place.
// end runs once and no staging folder is left.
TEST_F(UpdateTaskTest, AcceptedGoodUpdateIsInstalledThenRestarted) {
  app_.ask_answer = true;
  run_task();
  ASSERT_EQ(app_.dialogs.size(), 1u);
  expect_question(app_.dialogs[0]);
  EXPECT_EQ(server_.archive_accept(), "application/octet-stream");
  EXPECT_EQ(server_.user_agents(), (std::vector<std::string>{"Mirtel/1.2.8", "Mirtel/1.2.8"}));
  ASSERT_EQ(installed_.size(), 1u);
  EXPECT_EQ(installed_[0], server_.archive);
  EXPECT_EQ(started_with_, std::vector<std::string>{"new build"});
  EXPECT_EQ(ends_, 1);
  EXPECT_EQ(read_file(target_), "new build");
  EXPECT_TRUE(leftovers().empty()) << "the previous executable outlived the start of the new one";
}

// start_new fails each time, so the previous version must be restored. In the second case the
// staged previous executable is deleted while the start is pending, so roll back fails with its
// own error, the target keeps "new build", and both texts are joined.
TEST_F(UpdateTaskTest, NewVersionThatCannotStartIsTakenBack) {
  struct Case {
    const char* name;
    std::function<void()> on_start;  // what else happens while the start fails
    std::string description;
  };
  const Case cases[] = {
      {"previous put back", nullptr, "the new version cannot be started: Exec format error (os error 8)"},
      {"previous gone meanwhile",
       [this] {
         for (const auto& name : leftovers()) std::filesystem::remove(app_dir_.path() / name / "mirtel");
       },
       "the new version cannot be started: Exec format error (os error 8); the previous version cannot "
       "be put back: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    std::ofstream(target_) << "old build";
    app_.dialogs.clear();
    app_.ask_answer = true;
    start_result_ = fail("Exec format error (os error 8)");
    on_start_ = c.on_start;
    run_task();
    ASSERT_EQ(app_.dialogs.size(), 2u) << c.name;
    expect_failure(app_.dialogs[1], c.description);
    EXPECT_EQ(ends_, 0) << c.name;
    // The target's content depends on whether the roll back still found the previous executable.
    EXPECT_EQ(read_file(target_), c.on_start ? "new build" : "old build") << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
}

// The new version runs as a real process here. Until it says that it is up, the previous one
// waits; a new version that ends first, or stays silent, is ended and the previous one put back,
// and this process, still the running application, shows why.
TEST_F(UpdateTaskTest, NewVersionIsTrustedOnlyOnceItSaysItIsUp) {
  // Each script writes its pid to this file so the test can check afterwards whether that process
  // still lives.
  TempDir records;
  const auto pid_file = records.path() / "pid";
  const std::string record_pid = "echo $$ > '" + pid_file.string() + "'\n";
  // bound is the time start_and_await_up allows; only the hanging case shortens it to 5 seconds.
  struct Case {
    const char* name;
    std::string program;
    std::string description;  // empty when the new version comes up
    std::chrono::seconds bound = std::chrono::seconds(60);
  };
  // Scripts report being up by writing to descriptor 3. The failing cases exit, die by a signal,
  // stay silent, or close descriptor 3 first.
  const Case cases[] = {
      {"crashes after 2 s", "#!/bin/sh\n" + record_pid + "sleep 2\nexit 3\n",
       "the new version cannot be started: it ended with status 3 before its window opened"},
      {"killed after 2 s", "#!/bin/sh\n" + record_pid + "sleep 2\nkill -SEGV $$\n",
       "the new version cannot be started: it ended before its window opened: Segmentation fault"},
      {"hangs without a window", "#!/bin/sh\n" + record_pid + "exec sleep 600\n",
       "the new version cannot be started: its window did not open within 5 seconds",
       std::chrono::seconds(5)},
      {"closes its channel", "#!/bin/sh\n" + record_pid + "exec 3>&-\nexec sleep 600\n",
       "the new version cannot be started: it closed its channel before its window opened"},
      {"says it is up", "#!/bin/sh\n" + record_pid + "sleep 1\necho up >&3\nexec sleep 600\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(target_, std::ios::trunc) << "old build";
    app_.dialogs.clear();
    app_.ask_answer = true;
    ends_ = 0;
    server_.archive = make_tar_gz({testing::file_entry("mirtel", c.program)});
    offer("1.3.0", base64(keys_->sign(server_.archive)));
    UpdateSteps s = steps();
    // start_new runs a real process from the installed target instead of the recording fake.
    s.start_new = [this, bound = c.bound]() -> Outcome<void> {
      auto up = start_and_await_up(target_.string(), {target_.string()}, bound);
      if (!up) return up.failure();
      return {};
    };
    run_task(app_, app_, std::move(s));

    // Written by the script, so the process started through the target is the one examined.
    const pid_t started = std::stoi(read_file(pid_file));
    if (c.description.empty()) {
      ASSERT_EQ(app_.dialogs.size(), 1u);
      EXPECT_EQ(ends_, 1);
      EXPECT_EQ(read_file(target_), c.program);
      // The process that came up must still be running. It is then killed together with its
      // process group, through the negative pid, and reaped so the next case starts without it.
      EXPECT_TRUE(mirtel::testing::alive(started)) << "the new version did not run on";
      ::kill(-started, SIGKILL);
      ::waitpid(started, nullptr, 0);
    } else {
      // The running version stays: failure dialog, no end, "old build" back, and the started
      // process gone.
      ASSERT_EQ(app_.dialogs.size(), 2u);
      expect_failure(app_.dialogs[1], c.description);
      EXPECT_EQ(ends_, 0) << "the running version ended";
      EXPECT_EQ(read_file(target_), "old build") << "the previous version is not back";
      EXPECT_FALSE(mirtel::testing::alive(started)) << "the new version still runs";
    }
    EXPECT_TRUE(leftovers().empty());
    // Removed so the next case cannot read a pid left by this one.
    std::filesystem::remove(pid_file);
  }
}

// Nothing newer is offered, yet the tidy still ran exactly once.
TEST_F(UpdateTaskTest, LeftoversAreTidiedAtEveryLaunch) {
  offer("1.2.8", "c2ln");
  run_task();
  EXPECT_EQ(tidies_, 1);
  EXPECT_TRUE(app_.dialogs.empty());
}

// Works in the folder of the running test executable, where abandon_staging leaves a marked
// staging folder. The real tidy must remove that folder whole.
TEST(EmbeddedUpdateSteps, TidyRemovesWhatAKilledInstallationLeftBesideTheExecutable) {
  auto executable = running_executable();
  ASSERT_OK(executable);
  const auto abandoned = testing::abandon_staging(executable->parent_path(), "half a build");
  ASSERT_TRUE(std::filesystem::exists(abandoned / "mirtel")) << abandoned;
  TempDir home;
  FakeApp app(home.path());
  embedded_update_steps(app, {}).tidy();
  EXPECT_FALSE(std::filesystem::exists(abandoned));
}

// The steps take endpoint, key, version and site host from the app's configuration. The platform
// is fixed as linux-x64 and the user agent is built from the version.
TEST(EmbeddedUpdateSteps, TakeTheirSettingsFromTheConfigurationBuiltAtStart) {
  TempDir home;
  FakeApp app(home.path());
  app.configuration.config.updater = UpdaterSettings{{"https://updates.example/latest.json"}, "key"};
  app.configuration.config.version = "7.0.1";
  app.configuration.site_host = "other.example";
  const UpdateSteps steps = embedded_update_steps(app, {});
  EXPECT_EQ(steps.config.endpoint, "https://updates.example/latest.json");
  EXPECT_EQ(steps.config.pubkey, "key");
  EXPECT_EQ(steps.config.current_version, "7.0.1");
  EXPECT_EQ(steps.config.platform, "linux-x64");
  EXPECT_EQ(steps.config.user_agent, "Mirtel/7.0.1");
  EXPECT_EQ(steps.site_host, "other.example");
}

// The manifest names the redirecting route, and the archive behind the redirect is installed and
// started.
TEST_F(UpdateTaskTest, ArchiveBehindARedirectIsFollowed) {
  app_.ask_answer = true;
  offer("1.3.0", good_signature_, "/dl/moved.tar.gz");
  run_task();
  ASSERT_EQ(app_.dialogs.size(), 1u);
  ASSERT_EQ(installed_.size(), 1u);
  EXPECT_EQ(installed_[0], server_.archive);
  EXPECT_EQ(ends_, 1);
}

// Only the title changes; message and kind come back as given.
TEST(UpdateDialogTitle, ReplacesTheTitle) {
  MessageDialog d;
  d.title = "x";
  d.message = "m";
  d.kind = MessageKind::warning;
  auto titled = set_update_dialog_title(d);
  EXPECT_EQ(titled.title, "Обновление Mirtel");
  EXPECT_EQ(titled.message, "m");
  EXPECT_EQ(titled.kind, MessageKind::warning);
}

}  // namespace
}  // namespace mirtel::update
