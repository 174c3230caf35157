// The window's longest main-loop stall while a page sends large arguments, through the real
// window and command channel, run under Xvfb in a network namespace of its own (the test site
// takes port 3100):
//   unshare -n sh -c 'ip link set lo up; xvfb-run -a -s "-screen 0 1600x1000x24"
//     dbus-run-session -- build/window_stall_bench'
// While each of these runs, the page calls an in-place command (agent_awake) over and over; the
// longest of those round trips is the stall, printed against the median round trip with nothing
// else going on (the reference, measured in the same run):
//   a 50 MB JSON array of numbers to agent_awake and to agent_call, a 50 MB JSON string, a
//   128 MiB agent_call to a bridge that reads slowly, an agent_call while the bridge floods its
//   output through a 1 MiB pipe.
// Goal: every stall under 50 ms. Also the application process's resident memory during the
// 50 MB array, above its level before, as a multiple of the text (goal: under 4x). The same
// round trips for three seconds with nothing sent show the page's own pauses. Given an earlier
// build of the application (build/window_stall_bench [earlier-mirtel]), every figure is measured
// for it too, in the same run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "harness.h"

namespace {

using namespace std::chrono;
using mirtel::e2e::AppOptions;
using mirtel::e2e::AppProcess;
using mirtel::e2e::TestSite;

constexpr double text_bytes = 50e6;

const char* page = R"(<!doctype html><script src="/harness.js"></script><script>
const call = (cmd, args) => window.__mirtelAgent(cmd, args);
const ping = () => call('agent_awake', { on: false });
const median = (values) => values.slice().sort((a, b) => a - b)[values.length >> 1];
const MB = 1000 * 1000, MiB = 1024 * 1024;
const phase = (name) => fetch('/phase/' + name, { cache: 'no-store' });

async function during(name, work) {
  await phase(name);
  let done = false, outcome = '';
  const running = work().then((v) => { outcome = 'answered ' + String(JSON.stringify(v)).slice(0, 60); },
                              (e) => { outcome = 'failed: ' + String(e).slice(0, 100); })
                        .finally(() => { done = true; });
  const waits = [];
  while (!done) {
    const t0 = performance.now();
    await ping();
    waits.push(performance.now() - t0);
  }
  await running;
  await phase('none');
  return { longest: Math.max(0, ...waits), pings: waits.length, outcome };
}

window.addEventListener('load', async () => {
  try {
    const id = (await call('agent_workdir', { name: 'bench' })).id;
    await call('agent_start', { id });
    for (let i = 0; i < 200; i++) await ping();  // warm-up
    const idle = [];
    for (let i = 0; i < 300; i++) {
      const t0 = performance.now();
      await ping();
      idle.push(performance.now() - t0);
    }
    const numbers = new Array(25 * MB).fill(1);  // "1," each: 50 MB of JSON text
    const text = 'x'.repeat(50 * MB);
    const r = { idle_ms: median(idle) };
    // The page's own pauses (its collector, with these values alive) with nothing sent.
    r.nothing = await during('other', () => new Promise((done) => setTimeout(done, 3000)));
    // The page's own work for the array (its text and bytes, then the garbage they leave), not sent.
    r.page_only = await during('other', () => {
      const bytes = new TextEncoder().encode(JSON.stringify({ on: false, pad: numbers }));
      return new Promise((done) => setTimeout(() => done(bytes.length), 3000));
    });
    r.numbers_awake = await during('numbers', () => call('agent_awake', { on: false, pad: numbers }));
    r.numbers_call = await during('other', () => call('agent_call', { id, req: { pad: numbers } }));
    r.string = await during('other', () => call('agent_awake', { on: false, pad: text }));
    r.slow_reader = await during('other', () => call('agent_call', { id, req: { pad: 'y'.repeat(128 * MiB - 64) } }));
    r.flood = await during('other', () => call('agent_call', { id, req: { do: 'flood' } }));
    report('stalls-' + new URLSearchParams(location.search).get('run'), r);
  } catch (e) {
    report('failed', { error: String(e) });
  }
});
</script>)";

// Resident bytes of the process, 0 when it cannot be read.
double resident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) * 1024;
  }
  return 0;
}

struct Memory {
  std::atomic<pid_t> pid{-1};
  std::atomic<bool> sampling{false};
  std::atomic<double> before{0}, peak{0};
};

// Runs the page in one build of the application; false when no report came.
bool measure(TestSite& site, Memory& memory, const std::string& run,
             const std::filesystem::path& executable) {
  AppOptions options;
  options.env["MIRTEL_BRIDGE_BIN"] = std::string(MIRTEL_STALL_BRIDGE);
  options.env["MIRTEL_DEV_URL"] = "http://localhost:3100/?run=" + run;
  options.executable = executable;
  AppProcess app(std::move(options));
  memory.pid = app.pid();
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      if (memory.sampling) memory.peak = std::max(memory.peak.load(), resident(memory.pid));
      std::this_thread::sleep_for(milliseconds(2));
    }
  });
  std::optional<nlohmann::json> r;
  for (auto end = steady_clock::now() + minutes(15);
       !r && site.reports("failed").empty() && steady_clock::now() < end;)
    r = site.wait_report("stalls-" + run, seconds(1));
  done = true;
  sampler.join();
  if (!r) {
    auto failed = site.reports("failed");
    std::fprintf(stderr, "%s: no report %s\n%s\n", run.c_str(),
                 failed.empty() ? "" : failed.back().dump().c_str(), app.log().c_str());
    return false;
  }

  const double idle = (*r)["idle_ms"];
  std::printf("%s (%s)\n", run.c_str(), executable.c_str());
  std::printf("  in-place round trip with nothing else going on (reference): median %.2f ms\n", idle);
  std::printf("  %-52s %12s %8s %7s  %s\n", "while the page sends", "longest wait", "x ref", "pings",
              "outcome");
  const std::pair<const char*, const char*> cases[] = {
      {"nothing", "nothing (3 s, the large values alive in the page)"},
      {"page_only", "nothing, the page encodes the 50 MB array (3 s)"},
      {"numbers_awake", "50 MB JSON array of numbers to agent_awake"},
      {"numbers_call", "50 MB JSON array of numbers to agent_call"},
      {"string", "50 MB JSON string (agent_awake)"},
      {"slow_reader", "128 MiB agent_call to a bridge that reads slowly"},
      {"flood", "agent_call while the bridge floods a 1 MiB pipe"},
  };
  for (const auto& [key, what] : cases) {
    const auto& c = (*r)[key];
    const double longest = c["longest"];
    std::printf("  %-52s %9.1f ms %7.0fx %7d  %s\n", what, longest, longest / idle, c["pings"].get<int>(),
                c["outcome"].get<std::string>().c_str());
  }
  std::printf("  goal: every longest wait under 50 ms\n");
  std::printf(
      "  application process during the 50 MB array: %.0f MB before, peak %.0f MB, growth %.2fx the text "
      "(goal: under 4x)\n",
      memory.before / 1e6, memory.peak / 1e6, (memory.peak - memory.before) / text_bytes);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Run from anywhere: the application sits beside this program.
  const auto self = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  setenv("MIRTEL_BUILD_DIR", self.c_str(), 0);

  Memory memory;
  TestSite site;
  site.page("/", page);
  site.server().Get(R"(/phase/(\w+))", [&](const httplib::Request& req, httplib::Response& res) {
    const bool numbers = req.matches[1] == "numbers";
    if (numbers) {
      memory.before = resident(memory.pid);
      memory.peak = memory.before.load();
    }
    memory.sampling = numbers;
    res.set_content("ok", "text/plain");
  });
  if (!site.start()) {
    std::fprintf(stderr, "the test site cannot listen on its port\n");
    return 1;
  }
  bool ok = measure(site, memory, "current", mirtel::e2e::build_dir() / "mirtel");
  if (argc > 1) ok = measure(site, memory, "earlier", std::filesystem::absolute(argv[1])) && ok;
  return ok ? 0 : 1;
}
