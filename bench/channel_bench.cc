// Command channel benchmarks through the real window, run under Xvfb:
//   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- build/channel_bench [earlier-mirtel]
// 1. The longest wait of an in-place command (agent_awake) while the page writes a 50 MiB file
//    with folder_write, three times (goal: under 50 ms), and its median, as a ratio against the
//    median wait of the same command with nothing else going on.
// 2. Small-command round trips, as a ratio against fetch() of a tiny resource from a loopback
//    HTTP server in the same page.
// 3. A 64 MiB folder_read answer, as a ratio against fetch() of the same number of bytes from
//    the loopback server; measured first, right after its two files are written, so that what
//    the large writes leave behind in either process does not weigh on it.
// Given an earlier build of the application, every figure is measured for it too, in the same run
// and in the same way, so that the two can be compared.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "harness.h"

namespace {

using namespace std::chrono;
using mirtel::e2e::AppOptions;
using mirtel::e2e::AppProcess;
using mirtel::e2e::TestSite;

constexpr std::size_t read_bytes = 64 * 1024 * 1024;

const char* page = R"(<!doctype html><script src="/harness.js"></script><script>
const MiB = 1024 * 1024;
const ping = () => window.__mirtelAgent('agent_awake', { on: false });
const median = (values) => values.slice().sort((a, b) => a - b)[values.length >> 1];

async function rate(call, count) {
  for (let i = 0; i < 50; i++) await call();  // warm-up
  const t0 = performance.now();
  for (let i = 0; i < count; i++) await call();
  return count * 1000 / (performance.now() - t0);
}

function pattern(size, seed) {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i++) bytes[i] = (i * 31 + seed) & 255;
  return bytes;
}

window.addEventListener('load', async () => {
  const run = new URLSearchParams(location.search).get('run');
  const folder = await window.__mirtelAgent('agent_workdir', { name: 'bench' });
  const write = (path, bytes) =>
    window.__mirtelFolder('folder_write', bytes, { headers: { 'x-id': folder.id, 'x-path': path } });

  await write('half-a.bin', pattern(32 * MiB, 2));
  await write('half-b.bin', pattern(32 * MiB, 3));
  const reads = [], fetches = [];
  for (let i = 0; i < 3; i++) {
    let t0 = performance.now();
    await window.__mirtelFolder('folder_read', { id: folder.id, paths: ['half-a.bin', 'half-b.bin'] });
    reads.push(performance.now() - t0);
    t0 = performance.now();
    await (await fetch('/bytes', { cache: 'no-store' })).arrayBuffer();
    fetches.push(performance.now() - t0);
  }
  const idle = [];
  for (let i = 0; i < 300; i++) {
    const t0 = performance.now();
    await ping();
    idle.push(performance.now() - t0);
  }

  const big = pattern(50 * MiB, 1);
  const during = [];
  const writes = [];
  for (let i = 0; i < 3; i++) {
    let done = false;
    const t0 = performance.now();
    const writing = write('big.bin', big).then(() => { done = true; });
    while (!done) {
      const p0 = performance.now();
      await ping();
      during.push(performance.now() - p0);
    }
    await writing;
    writes.push(performance.now() - t0);
  }

  const command_rate = await rate(ping, 2000);
  const fetch_rate = await rate(() => fetch('/tiny').then((r) => r.text()), 2000);

  report('bench-' + run, {
    idle_ms: median(idle), longest_ms: Math.max(...during), during_ms: median(during),
    write_ms: median(writes), command_rate, fetch_rate,
    read_ms: median(reads), fetch_read_ms: median(fetches),
  });
});
</script>)";

// Runs the page in one build of the application; false when no report came.
bool measure(TestSite& site, const std::string& run, const std::filesystem::path& executable) {
  AppOptions options;
  options.executable = executable;
  options.env["MIRTEL_DEV_URL"] = "http://localhost:3100/?run=" + run;
  AppProcess app(std::move(options));
  auto r = site.wait_report("bench-" + run, seconds(600));
  if (!r) {
    std::fprintf(stderr, "%s: no report:\n%s\n", run.c_str(), app.log().c_str());
    return false;
  }
  const double idle = (*r)["idle_ms"], longest = (*r)["longest_ms"], during = (*r)["during_ms"];
  const double write = (*r)["write_ms"];
  const double command = (*r)["command_rate"], fetch = (*r)["fetch_rate"];
  const double read = (*r)["read_ms"], fetch_read = (*r)["fetch_read_ms"];
  std::printf("%s (%s)\n", run.c_str(), executable.c_str());
  std::printf(
      "  in-place answer while writing 50 MiB: longest %.1f ms (goal: under 50 ms), median %.1f ms; "
      "idle median %.1f ms; ratio of the longest to idle %.0fx; one write took %.0f ms\n",
      longest, during, idle, longest / idle, write);
  std::printf("  small-command round trips: command %.0f/s, fetch %.0f/s, ratio %.2fx\n", command, fetch,
              command / fetch);
  std::printf("  64 MiB folder_read: %.0f ms, fetch of as many bytes %.0f ms, ratio %.2fx\n", read,
              fetch_read, read / fetch_read);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Run from anywhere: the application sits beside this program.
  const auto self = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  setenv("MIRTEL_BUILD_DIR", self.c_str(), 0);

  TestSite site;
  site.page("/", page);
  site.server().set_tcp_nodelay(true);
  site.server().Get(
      "/tiny", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  const std::string bytes(read_bytes, 'x');
  site.server().Get("/bytes", [&bytes](const httplib::Request&, httplib::Response& res) {
    res.set_content(bytes, "application/octet-stream");
  });
  if (!site.start()) return 1;

  bool ok = measure(site, "current", mirtel::e2e::build_dir() / "mirtel");
  if (argc > 1) ok = measure(site, "earlier", std::filesystem::absolute(argv[1])) && ok;
  return ok ? 0 : 1;
}
