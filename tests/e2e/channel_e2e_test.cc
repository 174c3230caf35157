// The command channel under a hostile or careless page, through the real window: bodies the
// engine cannot hand over, built-ins replaced before the bridge uses them, large bodies, refused
// origins and deeply nested arguments. The application must survive each and go on answering.
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"

namespace mirtel::e2e {
namespace {

using namespace std::string_literals;

class ChannelE2E : public ::testing::Test {
 protected:
  // Serves the page at "/", starts the application and answers the page's report, or nothing as
  // soon as the application has ended (the report would never come).
  std::optional<nlohmann::json> run(const char* page, const std::string& report, AppOptions options = {}) {
    site_.page("/", page_file(page));
    EXPECT_TRUE(site_.start());
    app_.emplace(std::move(options));
    std::optional<nlohmann::json> reported;
    (void)eventually(
        "a report, or the application ended",
        [&] {
          auto reports = site_.reports(report);
          if (!reports.empty()) reported = reports.front();
          return reported || !app_->running();
        },
        report_wait);
    if (!reported)
      ADD_FAILURE() << "no \"" << report << "\" report" << (app_->running() ? "" : "; the application ended");
    return reported;
  }

  TestSite site_;
  std::optional<AppProcess> app_;
};

const std::string no_raw_key = "rejected command agent_awake: argument `key` cannot be read from a raw body";

TEST_F(ChannelE2E, BodiesTheEngineCannotHandOverNeverEndTheApplication) {
  auto report = run("channel_bodies.html", "bodies");
  ASSERT_TRUE(report) << "the application ended:\n" << app_->log();
  const auto& r = *report;

  // Straight to the channel's URL nothing is answered; through the bridge a Blob or File goes as
  // its bytes and a FormData as JSON, so the command refuses them with its own text.
  const nlohmann::json expected = {
      {"blob", {{"marked", "rejected TypeError"}, {"plain", "rejected TypeError"}, {"bridge", no_raw_key}}},
      {"file", {{"marked", "rejected TypeError"}, {"plain", "rejected TypeError"}, {"bridge", no_raw_key}}},
      {"form_data",
       {{"marked", "rejected TypeError"},
        {"plain", "rejected TypeError"},
        {"bridge", "rejected command agent_awake: argument `key` is missing"}}},
  };
  for (const char* sender : {"top", "srcdoc", "about_blank", "blob"}) {
    EXPECT_EQ(r[sender], expected) << sender << ": " << r[sender].dump();
  }
  EXPECT_EQ(r["about_blank_origin"], "http://localhost:3100"s);
  EXPECT_EQ(r["after"], (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  EXPECT_TRUE(app_->running()) << app_->log();
}

TEST_F(ChannelE2E, ReplacedBuiltInsNeitherLeakTheMarkerNorBreakTheBridge) {
  auto report = run("channel_tamper.html", "tamper");
  ASSERT_TRUE(report) << "the application ended:\n" << app_->log();
  const auto& r = *report;
  ASSERT_FALSE(r.contains("error")) << r.dump();

  const nlohmann::json bridge_calls = {"rejected forbidden", no_raw_key, no_raw_key, no_raw_key};
  nlohmann::json top_calls = bridge_calls;
  top_calls.push_back("resolved null");  // the folder_write of 3 MiB through the page function
  for (auto [sender, calls] : {std::pair{"top", top_calls}, {"frame", bridge_calls}}) {
    SCOPED_TRACE(sender);
    const auto& attack = r[sender];
    EXPECT_EQ(attack["results"], calls) << attack.dump();
    // The wrappers did see the bridge at work, and nothing they kept opens the channel.
    EXPECT_GT(attack["hits"].get<int>(), 0);
    EXPECT_GT(attack["tried"].get<int>(), 0);
    EXPECT_EQ(attack["opened"], nlohmann::json::array()) << attack["opened"].dump();
  }
  EXPECT_EQ(r["written_whole"], true);
  EXPECT_TRUE(app_->running()) << app_->log();
}

TEST_F(ChannelE2E, LargeBodiesArriveWholeAndInOrder) {
  auto report = run("channel_pieces.html", "pieces",
                    AppOptions{{{"MIRTEL_BRIDGE_BIN", std::string(MIRTEL_TEST_BRIDGE)}}, {}});
  ASSERT_TRUE(report) << "the application ended:\n" << app_->log();
  const auto& r = *report;
  ASSERT_FALSE(r.contains("error")) << r.dump();

  const nlohmann::json written{{"ok", true}, {"value", nullptr}};
  for (const auto& [name, outcome] : r["writes"].items()) {
    if (name == "side_by_side") continue;
    EXPECT_EQ(outcome, written) << name;
  }
  EXPECT_EQ(r["writes"]["side_by_side"], (nlohmann::json{nullptr, nullptr}));
  for (const auto& [path, same] : r["read_back"].items()) EXPECT_EQ(same, true) << path;
  EXPECT_EQ(r["read_back"].size(), 10u);
  EXPECT_EQ(r["json_echo"], true);
}

TEST_F(ChannelE2E, RefusedOriginsHearTheShellsTextNamingTheCommand) {
  site_.server().Get("/csp-sandboxed", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Security-Policy", "sandbox allow-scripts");
    res.set_content(R"(<!doctype html><script>
      window.__mirtelIpc.invoke('agent_awake', { key: '0'.repeat(32), on: false })
        .then(() => 'resolved', (e) => 'rejected ' + (typeof e === 'string' ? e : e.name))
        .then((result) => parent.postMessage(result, '*'));
    </script>)",
                    "text/html");
  });
  auto report = run("channel_origins.html", "origins");
  ASSERT_TRUE(report) << "the application ended:\n" << app_->log();
  for (const char* frame : {"sandboxed_frame", "data_frame", "csp_sandboxed"}) {
    EXPECT_EQ((*report)[frame], "rejected command agent_awake not allowed"s) << frame;
  }
}

TEST_F(ChannelE2E, DeeplyNestedArgumentsAreRefusedAtDecoding) {
  auto report = run("channel_deep.html", "deep");
  ASSERT_TRUE(report) << "the application ended:\n" << app_->log();
  const auto& r = *report;
  EXPECT_EQ(r["direct"], (nlohmann::json{{"ok", false}, {"error", "TypeError"}}));
  EXPECT_EQ(
      r["bridge"],
      (nlohmann::json{{"ok", false},
                      {"error", "command agent_call: arguments are not valid JSON or nested too deeply"}}));
  EXPECT_EQ(r["shallow"], (nlohmann::json{{"ok", false}, {"error", "agent not started"}}));
  EXPECT_EQ(r["after"], (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  EXPECT_TRUE(app_->running()) << app_->log();
}

}  // namespace
}  // namespace mirtel::e2e
