// Helpers shared by the runner's tests: the fixture bridge, child processes, waiting.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "agent/reply_slot.h"
#include "base/command.h"
#include "eventually.h"

namespace mirtel::testing {

inline const std::filesystem::path fixture_bridge = MIRTEL_TEST_BRIDGE;

// The application ignores SIGPIPE from its start; so do the tests.
inline const bool sigpipe_ignored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// The fixture's start-up behaviour in root (see tests/bridge_fixture).
inline void set_fixture_mode(const std::filesystem::path& root, const std::string& mode) {
  std::ofstream(root / "bridge-fixture-mode") << mode;
}

// Pids of this process's children, collected or not (a zombie is still listed).
inline std::vector<int> child_pids() {
  std::vector<int> pids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (int pid; in >> pid;) pids.push_back(pid);
  }
  return pids;
}

inline ::testing::AssertionResult no_children_left() {
  return eventually("every child process collected", [] { return child_pids().empty(); });
}

inline std::size_t open_fd_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// This process's resident memory in bytes.
inline std::size_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  std::size_t total = 0, resident = 0;
  in >> total >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

inline std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The process has ended: it is gone, or a zombie that nobody here can collect.
inline bool process_ended(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const auto name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'Z';
}

// The result of a task that stays on its runtime; get() waits with a watchdog.
template <class T>
class Pending {
 public:
  explicit Pending(std::future<T> f) : future_(std::move(f)) {}
  bool ready() { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  // Whether the result comes within a while that is short against the test's sleeping children.
  bool ready_soon() { return future_.wait_for(std::chrono::seconds(20)) == std::future_status::ready; }
  T get() {
    if (future_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      std::fputs("a task did not finish\n", stderr);
      std::abort();
    }
    return future_.get();
  }

 private:
  std::future<T> future_;
};

// A result that a callback delivers, and the callback.
template <class T>
std::pair<std::function<void(T)>, Pending<T>> awaited() {
  auto promise = std::make_shared<std::promise<T>>();
  Pending<T> pending(promise->get_future());
  return {[promise](T value) { promise->set_value(std::move(value)); }, std::move(pending)};
}

// An answer, and what it is answered with.
inline std::pair<Answer, Pending<CommandResult>> awaited_answer() {
  auto [deliver, result] = awaited<CommandResult>();
  return {Answer(std::move(deliver)), std::move(result)};
}

// A reply slot, and what is sent into it.
inline std::pair<ReplySender, Pending<BridgeReply>> awaited_reply() {
  auto [deliver, result] = awaited<BridgeReply>();
  return {ReplySender(std::move(deliver)), std::move(result)};
}

template <class T, class Executor>
Pending<T> run_task(Executor executor, asio::awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(
      executor,
      [task = std::move(task), promise]() mutable -> asio::awaitable<void> {
        promise->set_value(co_await std::move(task));
      },
      asio::detached);
  return Pending<T>(std::move(future));
}

}  // namespace mirtel::testing
