// Request round trips to a bridge process, against a plain pipe ping-pong between two
// processes measured in the same run; and the threads in use while 1,000 requests wait.
// Run: build/agent_bridge_bench [round trips]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/agent_commands.h"
#include "agent/bridge_test_support.h"
#include "agent/spawn.h"
#include "fake_app.h"

namespace {

using namespace mirtel;
using Clock = std::chrono::steady_clock;

constexpr char message[] = "{\"do\":\"echo\",\"id\":\"r1\"}\n";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) std::exit(1);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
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
double pipe_ping_pong_rate(int rounds) {
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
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
  char buffer[256];
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    write_all(to_child[1], message, sizeof message - 1);
    read_line(from_child[0], buffer, sizeof buffer);
  }
  const double rate = rounds / seconds_since(start);
  ::close(to_child[1]);
  ::close(from_child[0]);
  ::waitpid(pid, nullptr, 0);
  return rate;
}

// The same echo bridge driven straight over its pipes from one thread: what the bridge
// itself costs, without the application's threads.
double direct_bridge_rate(const std::filesystem::path& root, int rounds) {
  auto process = start_bridge_process(testing::fixture_bridge, "bridge", root, {}, {});
  if (!process) std::exit(1);
  std::string line;
  process->output.read_line(line);  // the greeting
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    write_all(process->input.get(), message, sizeof message - 1);
    process->output.read_line(line);
  }
  const double rate = rounds / seconds_since(start);
  process->input.reset();
  process->child->reap_after_exit();
  return rate;
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
  ::setenv("MIRTEL_BRIDGE_BIN", testing::fixture_bridge.c_str(), 1);

  testing::TempDir home;
  testing::FakeApp app(home.path());
  Folders folders(new_folder_id(), {});
  Agent agent;
  std::filesystem::create_directories(home.path() / "p");
  const std::string id = register_folder(folders, app, std::filesystem::canonical(home.path() / "p").string());
  auto run = [&](auto task) { return testing::run_task(app.runtime().executor(), std::move(task)).get(); };
  if (run(agent_start(app, folders, agent, folders.key, id)).kind() != CommandResult::Kind::json) {
    std::fprintf(stderr, "the bridge did not start\n");
    return 1;
  }
  const nlohmann::json echo = {{"do", "echo"}};

  const double reference = pipe_ping_pong_rate(rounds);
  const double direct = direct_bridge_rate(home.path() / "p", rounds);
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) run(agent_call(folders, agent, folders.key, id, echo));
  const double calls = rounds / seconds_since(start);
  std::printf("pipe ping-pong:            %10.0f round trips/s\n", reference);
  std::printf("echo bridge over its pipes:%10.0f round trips/s\n", direct);
  std::printf("agent_call, a task each:   %10.0f round trips/s\n", calls);
  std::printf("ratio to ping-pong:        %10.2f (goal >= 0.50)\n", calls / reference);
  std::printf("ratio to the bare bridge:  %10.2f\n", calls / direct);

  constexpr int waiting = 1000;
  std::vector<testing::Pending<CommandResult>> held;
  for (int i = 0; i < waiting; ++i) {
    held.push_back(testing::run_task(app.runtime().executor(),
                                     agent_call(folders, agent, folders.key, id, {{"do", "hold"}})));
  }
  const bool all_waiting = testing::eventually([&] {
    std::lock_guard lock(agent.sessions_mutex);
    auto& pending = *agent.sessions.at(id).pending;
    std::lock_guard slots(pending.mutex);
    return pending.slots.size() == waiting;
  });
  const std::size_t threads = thread_count();
  run(agent_call(folders, agent, folders.key, id, {{"do", "flush"}}));
  for (auto& h : held) h.get();
  std::printf("threads while %d requests wait: %zu (goal <= 64)%s\n", waiting, threads,
              all_waiting ? "" : " [not all were waiting]");
  return 0;
}
