// The agent and clips commands as the site uses them: a work folder, a bridge process in it
// (the test bridge, named by MIRTEL_BRIDGE_BIN), requests to it and to the clips process, stops.
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

namespace mirtel::e2e {
namespace {

// The page runs each command in turn and gathers every result into one "done" report. The start
// and clips_start replies are turned into JSON text, so the test compares their exact text, key
// order included. If anything throws outside the call helper, the report carries error and so_far
// instead.
constexpr const char* page = R"html(<!doctype html>
<script src="/harness.js"></script>
<script>
const call = async (cmd, args) => {
  try {
    return { ok: true, value: await window.__mirtelAgent(cmd, args) };
  } catch (e) {
    return { ok: false, error: String(e) };
  }
};
const r = {};
(async () => {
  r.workdir = await call("agent_workdir", { name: "e2e" });
  const id = r.workdir.value.id;
  const start = await call("agent_start", { id });
  r.start = start.ok ? JSON.stringify(start.value) : start;
  r.call = await call("agent_call", { id, req: { b: 1, a: { d: 1, c: 2 } } });
  const clips = await call("agent_clips_start", {});
  r.clips_start = clips.ok ? JSON.stringify(clips.value) : clips;
  r.clips_call = await call("agent_clips_call", { req: null });
  r.bad = await call("agent_call", { id, req: [1] });
  r.stop = await call("agent_stop", { id });
  r.after_stop = await call("agent_call", { id, req: {} });
  r.clips_stop = await call("agent_clips_stop", {});
  r.clips_after_stop = await call("agent_clips_call", { req: {} });
  report("done", r);
})().catch((e) => report("done", { error: String(e), so_far: r }));
</script>
)html";

// Builds the same shape as the page's call helper, so an expectation compares one whole result
// object.
nlohmann::json ok(nlohmann::json value) { return {{"ok", true}, {"value", std::move(value)}}; }
nlohmann::json failed(const std::string& text) { return {{"ok", false}, {"error", text}}; }

// The whole life of an agent and of the clips process runs as one ordered sequence; each later
// request depends on the state left by earlier ones.
TEST(AgentE2E, StartCallStopAgentAndClips) {
  TestSite site;
  site.page("/", page);
  site.start();
  // Started after the site is listening, with the bridge binary taken from the build, so the page
  // it loads is already served.
  AppProcess app(AppOptions{{{"MIRTEL_BRIDGE_BIN", std::string(MIRTEL_TEST_BRIDGE)}}, {}});

  auto done = site.wait_report("done", report_wait);
  ASSERT_TRUE(done) << "the page never reported \"done\"\n" << app.log();
  const auto& r = *done;
  ASSERT_FALSE(r.contains("error")) << r.dump();
  ASSERT_EQ(r["workdir"]["ok"], true) << r.dump();
  // The expected cores value is the test machine's hardware_concurrency as text, for example "8"
  // on an eight-thread machine.
  const std::string cores = std::to_string(std::thread::hardware_concurrency());

  EXPECT_EQ(r["start"], R"({"ready":true,"shell":"fixture-shell","cores":)" + cores + "}");
  // The echoed line shows the request as the bridge received it: {b:1, a:{d:1,c:2}} gains id "r0"
  // and comes back with keys sorted at each level.
  EXPECT_EQ(r["call"], ok({{"id", "r0"}, {"line", R"({"a":{"c":2,"d":1},"b":1,"id":"r0"})"}}));

  // Parsed without exceptions only to learn the generated id; the full text is then compared
  // against a string built around that id.
  const auto clips = nlohmann::json::parse(r["clips_start"].get<std::string>(), nullptr, false);
  ASSERT_TRUE(clips.is_object()) << r["clips_start"].dump();
  // std::filesystem::canonical throws if the folder is absent, so this also requires that starting
  // clips created it under the temporary home.
  const auto root = std::filesystem::canonical(app.home() / "Mirtel" / "Нарезки");
  EXPECT_EQ(r["clips_start"], R"({"ready":true,"id":")" + clips["id"].get<std::string>() + R"(","root":")" +
                                  root.string() + R"(","cores":)" + cores + "}");
  EXPECT_EQ(r["clips_call"], ok({{"id", "c1"}, {"line", R"({"id":"c1"})"}}));

  // An array is refused as a request, while the agent keeps running until the stop that follows.
  EXPECT_EQ(r["bad"], failed("bad request"));
  EXPECT_EQ(r["stop"], ok(nullptr));
  // Once stopped, calls on the same id and calls to clips answer with errors rather than reaching
  // a process.
  EXPECT_EQ(r["after_stop"], failed("agent not started"));
  EXPECT_EQ(r["clips_stop"], ok(nullptr));
  EXPECT_EQ(r["clips_after_stop"], failed("clips not started"));
}

}  // namespace
}  // namespace mirtel::e2e
