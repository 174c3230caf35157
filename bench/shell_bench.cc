// Shell benchmarks, run under Xvfb:
//   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- build/shell_bench
// 1. Small-command round trips from the page, as a ratio against fetch() of a tiny resource
//    from a loopback HTTP server in the same page and run (goal: at least 1.0x).
// 2. Cold start to the start page's load with the page script in place, as a ratio against a
//    minimal WebKitGTK window loading the same page (goal: at most 1.2x).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono;
using mirtel::e2e::AppOptions;
using mirtel::e2e::AppProcess;
using mirtel::e2e::TestSite;

constexpr int round_trips = 2000;
constexpr int cold_runs = 5;

const char* round_trip_page = R"(<!doctype html><script src="/harness.js"></script><script>
async function time(call) {
  for (let i = 0; i < 50; i++) await call();  // warm-up
  const t0 = performance.now();
  for (let i = 0; i < %N%; i++) await call();
  return %N% * 1000 / (performance.now() - t0);
}
window.addEventListener('load', async () => {
  const fetchRate = await time(() => fetch('/tiny').then(r => r.text()));
  const commandRate = await time(() => window.__mirtelAgent('agent_awake', {on: false}));
  report('rates', {fetch: fetchRate, command: commandRate});
});
</script>)";

const char* cold_page = R"(<!doctype html><script src="/harness.js"></script><script>
window.addEventListener('load', () => report('loaded', {script: window.__mirtelApp === true}));
</script>)";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds from the start of the process to the page's load report.
double time_to_load(TestSite& site, AppOptions options, std::size_t run) {
  const auto t0 = steady_clock::now();
  AppProcess app(std::move(options));
  auto loaded = mirtel::e2e::eventually(
      "the page loaded", [&] { return site.reports("loaded").size() > run; }, seconds(60));
  const double s = duration<double>(steady_clock::now() - t0).count();
  if (!loaded) std::fprintf(stderr, "page did not load:\n%s\n", app.log().c_str());
  return s;
}

}  // namespace

int main() {
  // Run from anywhere: the application and the reference sit beside this program.
  const auto self = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  setenv("MIRTEL_BUILD_DIR", self.c_str(), 0);

  std::string page = round_trip_page;
  for (auto at = page.find("%N%"); at != std::string::npos; at = page.find("%N%")) {
    page.replace(at, 3, std::to_string(round_trips));
  }
  TestSite site;
  site.page("/", page);
  site.page("/cold", cold_page);
  site.server().set_tcp_nodelay(true);
  site.server().Get(
      "/tiny", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  site.start();

  {
    AppProcess app;
    auto rates = site.wait_report("rates", seconds(120));
    if (!rates) {
      std::fprintf(stderr, "no round-trip report:\n%s\n", app.log().c_str());
      return 1;
    }
    const double fetch_rate = (*rates)["fetch"].get<double>();
    const double command_rate = (*rates)["command"].get<double>();
    std::printf("round trips: command %.0f/s, fetch %.0f/s, ratio %.2fx (goal >= 1.0x)\n", command_rate,
                fetch_rate, command_rate / fetch_rate);
  }

  std::vector<double> app_times, reference_times;
  std::size_t run = 0;
  for (int i = 0; i < cold_runs; ++i) {
    AppOptions app_options;
    app_options.env["MIRTEL_DEV_URL"] = "http://localhost:3100/cold";
    app_times.push_back(time_to_load(site, app_options, run++));
    AppOptions reference;
    reference.executable = mirtel::e2e::build_dir() / "minimal_webview";
    reference_times.push_back(time_to_load(site, reference, run++));
  }
  const double a = median(app_times), r = median(reference_times);
  std::printf("cold start: mirtel %.3fs, minimal webview %.3fs, ratio %.2fx (goal <= 1.2x)\n", a, r, a / r);
  return 0;
}
