// Agent calls through the real window and command channel, run under Xvfb in a network
// namespace of its own (the test site takes port 3100):
//   unshare -n sh -c 'ip link set lo up; xvfb-run -a -s "-screen 0 1600x1000x24"
//     dbus-run-session -- build/agent_window_bench [round trips]'
// 1. agent_call to a bridge that answers at once, as a ratio against a small command answered in
//    place (agent_awake), both from the same page in the same run, in alternating blocks.
// 2. agent_call against the least an agent call can cost on this stack: a minimal WebKitGTK
//    window whose custom scheme answers each fetch after one blocking line round trip to a small
//    C echo child (scheme_echo_webview; goal: at least 0.7x). Both windows are open at once and
//    take turns in ten blocks each, so that both see the machine in the same state; shorter
//    blocks start colder and flatter the slower side.
// 3. The threads of the application's process, idle and while 1,000 agent_calls wait for their
//    replies (goal: at most 64).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "measure.h"

namespace {

using namespace std::chrono;
using mirtel::e2e::AppOptions;
using mirtel::e2e::AppProcess;
using mirtel::e2e::TestSite;

constexpr int waiting_calls = 1000;

// Both pages time blocks of n sequential round trips, and run a block only when the test site
// gives them the turn; turn(i) waits for it, done(i) passes it on.
const char* common_js = R"(async function seconds(fn, n) {
  const t0 = performance.now();
  for (let i = 0; i < n; i++) await fn();
  return (performance.now() - t0) / 1000;
}
async function turn(i) {
  while ((await fetch('/turn/' + i).then((r) => r.text())) !== 'go') {}
}
const done = (i) => fetch('/done/' + i);
const blocks = 10, per = Math.max(1, Math.floor(%N% / blocks));)";

// The application's page takes the odd turns: a block of the in-place command, then one of
// agent_call. Its set-up and warm-up come first (turn -1).
const char* page = R"(<!doctype html><script src="/harness.js"></script><script>
const call = (cmd, args) => window.__mirtelAgent(cmd, args);
const pause = (ms) => new Promise((done) => setTimeout(done, ms));
%COMMON%
window.addEventListener('load', async () => {
  try {
    const id = (await call('agent_workdir', { name: 'bench' })).id;
    await call('agent_start', { id });
    const small = () => call('agent_awake', { on: false });
    const agent = () => call('agent_call', { id, req: { do: 'echo' } });
    await seconds(small, 300);
    await seconds(agent, 300);
    await done(-1);
    let smallS = 0, agentS = 0;
    const ratios = [], agentRates = [];
    for (let b = 0; b < blocks; b++) {
      await turn(2 * b + 1);
      const s = await seconds(small, per);
      const a = await seconds(agent, per);
      await done(2 * b + 1);
      smallS += s;
      agentS += a;
      ratios.push(s / a);
      agentRates.push(per / a);
    }
    report('rates', { small: blocks * per / smallS, agent: blocks * per / agentS, ratios, agentRates });

    while ((await fetch('/go/idle').then((r) => r.text())) !== 'go') await pause(20);
    const held = [];
    for (let i = 0; i < %W%; i++) held.push(call('agent_call', { id, req: { do: 'hold' } }));
    while ((await call('agent_call', { id, req: { do: 'held' } })).held < %W%) await pause(20);
    report('waiting', {});
    while ((await fetch('/go/flush').then((r) => r.text())) !== 'go') await pause(20);
    await call('agent_call', { id, req: { do: 'flush' } });
    const answers = await Promise.all(held);
    report('done', { flushed: answers.filter((a) => a.flushed === true).length });
  } catch (e) {
    report('failed', { error: String(e) });
  }
});
</script>)";

// The reference window's page takes the even turns; its warm-up is part of its first one.
const char* reference_page = R"(<!doctype html><script src="/harness.js"></script><script>
const echo = () => fetch('echo://x/echo', { method: 'POST', body: '{"do":"echo"}' }).then((r) => r.text());
%COMMON%
window.addEventListener('load', async () => {
  try {
    const rates = [];
    let total = 0;
    for (let b = 0; b < blocks; b++) {
      await turn(2 * b);
      if (b === 0) await seconds(echo, 300);
      const s = await seconds(echo, per);
      await done(2 * b);
      total += s;
      rates.push(per / s);
    }
    report('reference', { rate: blocks * per / total, rates });
  } catch (e) {
    report('failed', { error: String(e) });
  }
});
</script>)";

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int round_trips = argc > 1 ? std::atoi(argv[1]) : 4000;
  // Run from anywhere: the application sits beside this program.
  const auto self = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  setenv("MIRTEL_BUILD_DIR", self.c_str(), 0);

  std::string html = page;
  replace_all(html, "%COMMON%", common_js);
  replace_all(html, "%N%", std::to_string(round_trips));
  replace_all(html, "%W%", std::to_string(waiting_calls));
  std::string reference_html = reference_page;
  replace_all(reference_html, "%COMMON%", common_js);
  replace_all(reference_html, "%N%", std::to_string(round_trips));
  TestSite site;
  site.page("/", html);
  site.page("/reference", reference_html);
  std::atomic<bool> go_idle{false}, go_flush{false};
  site.server().Get("/go/idle", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(go_idle ? "go" : "wait", "text/plain");
  });
  site.server().Get("/go/flush", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(go_flush ? "go" : "wait", "text/plain");
  });
  // The turns of the two windows: turn i is given once turn i - 1 is done.
  std::mutex turn_mutex;
  std::condition_variable turn_changed;
  int turn = -1;
  site.server().Get(R"(/turn/(-?\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    const int wanted = std::stoi(req.matches[1]);
    std::unique_lock lock(turn_mutex);
    const bool mine = turn_changed.wait_for(lock, seconds(5), [&] { return turn == wanted; });
    res.set_content(mine ? "go" : "wait", "text/plain");
  });
  site.server().Get(R"(/done/(-?\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(turn_mutex);
      turn = std::max(turn, std::stoi(req.matches[1]) + 1);
    }
    turn_changed.notify_all();
    res.set_content("", "text/plain");
  });
  if (!site.start()) {
    std::fprintf(stderr, "the test site cannot listen on its port\n");
    return 1;
  }

  AppProcess reference(AppOptions{{}, self / "scheme_echo_webview"});
  std::optional<AppProcess> running;
  running.emplace(AppOptions{{{"MIRTEL_BRIDGE_BIN", std::string(MIRTEL_TEST_BRIDGE)}}, {}});
  AppProcess& app = *running;
  auto fail = [&](const char* what) {
    auto failed = site.reports("failed");
    const std::string error = failed.empty() ? "" : failed.front().dump();
    std::fprintf(stderr, "%s%s\n%s\n%s\n", what, error.c_str(), app.log().c_str(), reference.log().c_str());
    return 1;
  };
  auto rates = site.wait_report("rates", minutes(10));
  if (!rates) return fail("no round-trip report ");
  auto reference_report = site.wait_report("reference", minutes(1));
  if (!reference_report) return fail("no report from the reference window ");
  const double small = (*rates)["small"].get<double>();
  const double agent = (*rates)["agent"].get<double>();
  std::vector<double> ratios = (*rates)["ratios"].get<std::vector<double>>();
  std::printf(
      "round trips from the page: agent_call %.0f/s, in-place command %.0f/s, ratio %.2fx "
      "(median of %zu blocks %.2fx)\n"
      "  an agent_call takes %.0f us longer than the in-place command\n",
      agent, small, agent / small, ratios.size(), median(ratios), 1e6 / agent - 1e6 / small);
  const double reference_rate = (*reference_report)["rate"].get<double>();
  const auto agent_rates = (*rates)["agentRates"].get<std::vector<double>>();
  const auto reference_rates = (*reference_report)["rates"].get<std::vector<double>>();
  std::vector<double> block_ratios;
  for (std::size_t b = 0; b < agent_rates.size() && b < reference_rates.size(); ++b) {
    block_ratios.push_back(agent_rates[b] / reference_rates[b]);
  }
  std::printf(
      "agent_call against a custom scheme doing one blocking line round trip to a C echo child, in "
      "alternating blocks: %.0f/s vs %.0f/s, ratio %.2fx (median of %zu block pairs %.2fx; goal >= 0.7x)\n",
      agent, reference_rate, agent / reference_rate, block_ratios.size(), median(block_ratios));

  // Idle: the bridge runs, nothing waits; give the window a moment to settle.
  std::this_thread::sleep_for(milliseconds(500));
  const std::size_t idle = thread_count(app.pid());
  go_idle = true;
  if (!site.wait_report("waiting", minutes(2))) return fail("the calls did not all reach the bridge ");
  const std::size_t waiting = thread_count(app.pid());
  go_flush = true;
  auto done = site.wait_report("done", minutes(2));
  if (!done) return fail("the waiting calls were not answered ");
  std::printf("threads of the application: %zu idle, %zu while %d agent_calls wait (goal <= 64)\n", idle,
              waiting, waiting_calls);
  const int flushed = (*done)["flushed"].get<int>();
  std::printf("waiting calls answered after the flush: %d of %d\n", flushed, waiting_calls);
  running.reset();
  return 0;
}
