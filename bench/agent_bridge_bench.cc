// Request round trips to a bridge process, against a plain pipe ping-pong between two
// processes measured in the same run; the threads in use while 1,000 requests wait; and the
// CPU time this process spends on one 256 MiB request to a process that reads slowly, against
// plain blocking writes of the same bytes to the same kind of reader.
// The calls go through the dispatcher as the page's calls do; every side is warmed up first,
// then the sides take turns in blocks, so a change in the machine's load hits them alike.
// Run: build/agent_bridge_bench [round trips]
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_commands.h"
#include "agent/bridge_test_support.h"
#include "agent/spawn.h"
#include "base/fd_io.h"
#include "fake_app.h"
#include "lib/dispatcher.h"
#include "measure.h"

namespace {

using namespace mirtel;
namespace testing = mirtel::testing;
using Clock = std::chrono::steady_clock;

constexpr char message[] = "{\"do\":\"echo\",\"id\":\"r1\"}\n";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void write_all(int fd, const char* data, std::size_t size) {
  if (!mirtel::write_all(fd, {data, size})) std::exit(1);
}

// Reads until the line feed that ends the message.
void read_line(int fd, char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got == 0 || buffer[got - 1] != '\n') {
    const ssize_t n = ::read(fd, buffer + got, size - got);
    if (n <= 0) std::exit(1);
    got += static_cast<std::size_t>(n);
  }
}

// A child that sends every line straight back; the parent sends one line and waits for it.
class PingPong {
 public:
  PingPong() {
    int to_child[2], from_child[2];
    // Close-on-exec: a process started later must not hold the child's input open.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) std::exit(1);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      char buffer[256];
      for (;;) {
        std::size_t got = 0;
        while (got == 0 || buffer[got - 1] != '\n') {
          const ssize_t n = ::read(to_child[0], buffer + got, sizeof buffer - got);
          if (n <= 0) std::_Exit(0);
          got += static_cast<std::size_t>(n);
        }
        write_all(from_child[1], buffer, got);
      }
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_child_ = to_child[1];
    from_child_ = from_child[0];
  }
  ~PingPong() {
    ::close(to_child_);
    ::close(from_child_);
    ::waitpid(pid_, nullptr, 0);
  }

  // Seconds for the given round trips.
  double run(int rounds) {
    char buffer[256];
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
      write_all(to_child_, message, sizeof message - 1);
      read_line(from_child_, buffer, sizeof buffer);
    }
    return seconds_since(start);
  }

 private:
  pid_t pid_;
  int to_child_;
  int from_child_;
};

// The same echo bridge driven straight over its pipes from one thread: what the bridge
// itself costs, without the application's threads.
class DirectBridge {
 public:
  explicit DirectBridge(const std::filesystem::path& root) {
    auto process = start_bridge_process(testing::fixture_bridge, "bridge", root, {}, {});
    if (!process) std::exit(1);
    process_.emplace(std::move(*process));
    std::string line;
    process_->output.read_line(line);  // the greeting
  }
  ~DirectBridge() {
    process_->input.reset();
    pollfd ended{process_->child->ended_fd(), POLLIN, 0};
    ::poll(&ended, 1, -1);
    process_->child->collect();
  }

  double run(int rounds) {
    std::string line;
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
      write_all(process_->input.get(), message, sizeof message - 1);
      process_->output.read_line(line);
    }
    return seconds_since(start);
  }

 private:
  std::optional<BridgeProcess> process_;
};

// One command call the way the page's calls come: through the dispatcher, which hands it to a
// runtime worker; the bridge's I/O thread answers.
std::future<CommandResult> dispatch(App& app, nlohmann::json args) {
  auto promise = std::make_shared<std::promise<CommandResult>>();
  auto future = promise->get_future();
  Answer answer([promise](CommandResult r) { promise->set_value(std::move(r)); });
  CommandCall call{"agent_call", std::move(args), {}, std::move(answer)};
  if (!invoke_handler(app, std::move(call))) std::exit(1);
  return future;
}

// A fault ends the run instead of hanging it.
CommandResult answer_of(std::future<CommandResult>& future) {
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fputs("a call did not finish\n", stderr);
    std::abort();
  }
  return future.get();
}

// CPU seconds of this process (all its threads) so far.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The reference for a large request: blocking writes of size bytes to the fixture reading
// slowly; CPU seconds of this process meanwhile.
double plain_write_cpu(const std::filesystem::path& root, std::size_t size) {
  testing::set_fixture_mode(root, "slow_reader");
  auto process = start_bridge_process(testing::fixture_bridge, "bridge", root, {}, {});
  if (!process) std::exit(1);
  std::string line;
  process->output.read_line(line);  // the greeting
  std::string request = "{\"id\":\"r1\",\"pad\":\"" + std::string(size, 'x') + "\"}\n";
  const double start = cpu_seconds();
  write_all(process->input.get(), request.data(), request.size());
  process->output.read_line(line, std::chrono::steady_clock::now() + std::chrono::minutes(5));
  const double used = cpu_seconds() - start;
  process->input.reset();
  pollfd ended{process->child->ended_fd(), POLLIN, 0};
  ::poll(&ended, 1, -1);
  process->child->collect();
  return used;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
  constexpr int blocks = 10;
  ::setenv("MIRTEL_BRIDGE_BIN", mirtel::testing::fixture_bridge.c_str(), 1);

  mirtel::testing::TempDir home;
  mirtel::testing::FakeApp app(home.path());
  app.states().manage(std::make_unique<Folders>(new_folder_id(), RegistryMap{}));
  app.states().manage(std::make_unique<Agent>());
  Folders& folders = *app.states().get<Folders>();
  Agent& agent = *app.states().get<Agent>();
  std::filesystem::create_directories(home.path() / "p");
  const std::string id =
      register_folder(folders, app, std::filesystem::canonical(home.path() / "p").string());
  auto run = [&](auto task) {
    return mirtel::testing::run_task(app.runtime().executor(), std::move(task)).get();
  };
  if (run(agent_start(app, folders, agent, folders.key, id)).kind() != CommandResult::Kind::json) {
    std::fprintf(stderr, "the bridge did not start\n");
    return 1;
  }
  auto calls_seconds = [&](const nlohmann::json& args, int n) {
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto answer = dispatch(app, args);
      answer_of(answer);
    }
    return seconds_since(start);
  };
  const nlohmann::json echo_call = {{"key", folders.key}, {"id", id}, {"req", {{"do", "echo"}}}};
  // The floor of a call's path without the bridge: refused in place.
  const nlohmann::json refused_call = {{"key", ""}, {"id", id}, {"req", {{"do", "echo"}}}};
  if (auto first = dispatch(app, echo_call); answer_of(first).kind() != CommandResult::Kind::json)
    std::exit(1);

  PingPong ping_pong;
  DirectBridge direct(home.path() / "p");
  const int warm_up = std::max(rounds / 20, 100);
  ping_pong.run(warm_up);
  direct.run(warm_up);
  calls_seconds(echo_call, warm_up);
  calls_seconds(refused_call, warm_up);
  const int per_block = std::max(rounds / blocks, 1);
  double ping_pong_s = 0, direct_s = 0, calls_s = 0, refused_s = 0;
  std::vector<double> ratios;
  for (int b = 0; b < blocks; ++b) {
    const double p = ping_pong.run(per_block);
    const double c = calls_seconds(echo_call, per_block);
    ping_pong_s += p;
    calls_s += c;
    direct_s += direct.run(per_block);
    refused_s += calls_seconds(refused_call, per_block);
    ratios.push_back(p / c);
  }
  const double n = static_cast<double>(blocks) * per_block;
  std::printf("pipe ping-pong:            %10.0f round trips/s\n", n / ping_pong_s);
  std::printf("echo bridge over its pipes:%10.0f round trips/s\n", n / direct_s);
  std::printf("agent_call via dispatcher: %10.0f round trips/s\n", n / calls_s);
  std::printf("  refused at once (no bridge, no other thread): %.0f round trips/s\n", n / refused_s);
  std::printf("ratio to ping-pong:        %10.2f (goal >= 0.50; median of %d blocks %.2f)\n",
              ping_pong_s / calls_s, blocks, median(ratios));
  std::printf("ratio to the bare bridge:  %10.2f\n", direct_s / calls_s);

  constexpr int waiting = 1000;
  const nlohmann::json hold_call = {{"key", folders.key}, {"id", id}, {"req", {{"do", "hold"}}}};
  std::vector<std::future<CommandResult>> held;
  for (int i = 0; i < waiting; ++i) held.push_back(dispatch(app, hold_call));
  const bool all_waiting = static_cast<bool>(mirtel::testing::eventually("every request waiting", [&] {
    std::lock_guard lock(agent.sessions_mutex);
    auto& pending = *agent.sessions.at(id).pending;
    std::lock_guard slots(pending.mutex);
    return pending.slots.size() == waiting;
  }));
  const std::size_t threads = thread_count(::getpid());
  auto flushed = dispatch(app, {{"key", folders.key}, {"id", id}, {"req", {{"do", "flush"}}}});
  answer_of(flushed);
  for (auto& h : held) answer_of(h);
  std::printf("threads while %d requests wait: %zu (goal <= 64)%s\n", waiting, threads,
              all_waiting ? "" : " [not all were waiting]");

  // One large request to a process that reads slowly: the queued rest is written from where the
  // pipe stopped taking it, so the CPU spent grows with the request's size alone.
  constexpr std::size_t large = std::size_t{256} << 20;
  std::filesystem::create_directories(home.path() / "slow");
  const auto slow_root = std::filesystem::canonical(home.path() / "slow");
  const double plain_cpu = plain_write_cpu(slow_root, large);
  const std::string slow = register_folder(folders, app, slow_root.string());
  if (run(agent_start(app, folders, agent, folders.key, slow)).kind() != CommandResult::Kind::json) {
    std::fprintf(stderr, "the slow bridge did not start\n");
    return 1;
  }
  nlohmann::json large_call = {
      {"key", folders.key}, {"id", slow}, {"req", {{"pad", std::string(large, 'x')}}}};
  const double start = cpu_seconds();
  auto answered = dispatch(app, std::move(large_call));
  if (answered.wait_for(std::chrono::minutes(5)) != std::future_status::ready) return 1;
  const double call_cpu = cpu_seconds() - start;
  std::printf(
      "a 256 MiB request to a process that reads slowly: %.2f s of CPU, plain blocking writes %.2f s"
      " (%s)\n",
      call_cpu, plain_cpu, answered.get().text().c_str());
  return 0;
}
