// The self-update as the user meets it: the question about 8 seconds after start, "Позже",
// a failed download, and a signed update that replaces the executable and restarts it.
// The application builds used here ask 127.0.0.1:MIRTEL_UPDATE_E2E_PORT for updates.
#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <sstream>

#include <gtest/gtest.h>

#include "harness.h"
#include "read_file.h"

namespace mirtel::e2e {
namespace {

const std::string dialog_title = "Обновление Mirtel";
const std::string new_version = MIRTEL_UPDATE_E2E_NEW_VERSION;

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

// The update service: the manifest offering the newer build, and its signed archive.
class UpdateService {
 public:
  explicit UpdateService(const ScratchDir& scratch) : site_(MIRTEL_UPDATE_E2E_PORT) {
    auto pkg = scratch.path() / "pkg";
    std::filesystem::create_directories(pkg);
    std::filesystem::copy_file(MIRTEL_UPDATE_E2E_NEW, pkg / "mirtel");
    auto archive = scratch.path() / "mirtel.tar.gz";
    EXPECT_EQ(run_program({"tar", "-czf", archive.string(), "-C", pkg.string(), "mirtel"}), 0);
    auto sig = scratch.path() / "mirtel.tar.gz.minisig";
    EXPECT_EQ(run_program({"minisign", "-S", "-s", MIRTEL_UPDATE_E2E_KEY, "-m", archive.string(), "-x",
                           sig.string()}),
              0);
    std::string signature;
    EXPECT_EQ(run_program({"base64", "-w0", sig.string()}, &signature), 0);
    archive_ = read_file(archive);

    const std::string origin = "http://127.0.0.1:" + std::to_string(MIRTEL_UPDATE_E2E_PORT);
    manifest_ = nlohmann::json{{"version", new_version},
                               {"notes", "e2e"},
                               {"pub_date", "2026-12-01T00:00:00Z"},
                               {"platforms",
                                {{"linux-x64", {{"url", origin + "/dl/mirtel.tar.gz"}, {"signature", signature}}}}}}
                    .dump();
    site_.server().Get("/dl/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(manifest_, "application/json");
    });
    site_.server().Get("/dl/mirtel.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      if (archive_missing) {
        res.status = 404;
        return;
      }
      res.set_content(archive_, "application/gzip");
    });
    started = site_.start();
  }

  int manifest_hits() { return site_.hits("/dl/latest.json"); }
  int archive_hits() { return site_.hits("/dl/mirtel.tar.gz"); }

  bool started = false;
  bool archive_missing = false;

 private:
  TestSite site_;
  std::string manifest_;
  std::string archive_;
};

class UpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    site_.page("/", R"(<!doctype html><script src="/harness.js"></script>
<script>report('version', window.__mirtelAppV)</script>)");
    ASSERT_TRUE(service_.started);
    ASSERT_TRUE(site_.start());
    // A copy of the running build, so installing over it leaves the build tree alone.
    auto dir = scratch_.path() / "app";
    std::filesystem::create_directories(dir);
    executable_ = dir / "mirtel";
    std::filesystem::copy_file(MIRTEL_UPDATE_E2E_OLD, executable_);
    options_.executable = executable_;
  }

  // Waits for the question, takes its picture and gives it focus; answers its window id.
  std::string question(AppProcess& app, const std::string& shot) {
    auto started = site_.wait_report("version", 60s);
    EXPECT_TRUE(started) << app.log();
    if (started) {
      EXPECT_EQ(*started, "1.2.8");
    }
    auto id = find_window(dialog_title, 60s);
    if (!id) {
      ADD_FAILURE() << "no update question (the setup step starts the update task)\n" << app.log();
      return {};
    }
    EXPECT_TRUE(focus_window(*id));
    screenshot(shot);
    return *id;
  }

  ScratchDir scratch_;
  UpdateService service_{scratch_};
  TestSite site_;
  std::filesystem::path executable_;
  AppOptions options_;
};

TEST_F(UpdateE2E, LaterEndsTheOfferAndKeepsTheVersion) {
  AppProcess app(options_);
  auto id = question(app, "e2e-update-question.png");
  ASSERT_FALSE(id.empty());
  // Focus starts on "Обновить"; the next button is "Позже".
  ASSERT_TRUE(press_keys("Tab"));
  ASSERT_TRUE(press_keys("Return"));
  EXPECT_TRUE(wait_until([&] { return !dialog_shown(id); }, 10s));
  EXPECT_TRUE(app.running());
  EXPECT_EQ(service_.manifest_hits(), 1);
  EXPECT_EQ(service_.archive_hits(), 0);
  EXPECT_EQ(read_file(executable_), read_file(MIRTEL_UPDATE_E2E_OLD));
}

TEST_F(UpdateE2E, MissingArchiveShowsTheFailureDialog) {
  service_.archive_missing = true;
  AppProcess app(options_);
  auto id = question(app, "e2e-update-question-accept.png");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(press_keys("Return"));
  ASSERT_TRUE(wait_until([&] { return !dialog_shown(id); }, 10s));
  auto failure = find_window(dialog_title, 30s);
  ASSERT_TRUE(failure) << app.log();
  EXPECT_NE(*failure, id);
  screenshot("e2e-update-failure.png");
  EXPECT_EQ(service_.archive_hits(), 1);
  EXPECT_TRUE(app.running());
  EXPECT_EQ(read_file(executable_), read_file(MIRTEL_UPDATE_E2E_OLD));
}

TEST_F(UpdateE2E, SignedUpdateReplacesTheExecutableAndRestarts) {
  AppProcess app(options_);
  auto id = question(app, "e2e-update-question-install.png");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(press_keys("Return"));
  ASSERT_TRUE(wait_until([&] { return site_.reports("version").size() >= 2; }, 60s)) << app.log();
  EXPECT_EQ(site_.reports("version")[1], new_version);
  EXPECT_TRUE(app.running());
  EXPECT_EQ(read_file(executable_), read_file(MIRTEL_UPDATE_E2E_NEW));
  struct stat st {};
  ASSERT_EQ(stat(executable_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The report comes before the first paint; give the picture a moment.
  std::this_thread::sleep_for(2s);
  screenshot("e2e-update-restarted.png");
}

}  // namespace
}  // namespace mirtel::e2e
