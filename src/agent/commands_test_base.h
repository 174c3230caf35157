// A test bed for the agent and clips commands: a fake application with a temporary home, the
// folder registry, the Agent state and the fixture bridge named by MIRTEL_BRIDGE_BIN.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/agent_commands.h"
#include "agent/bridge_test_support.h"
#include "expect_ok.h"
#include "fake_app.h"
#include "scoped_env.h"

namespace mirtel::testing {

inline const nlohmann::json end_of_output = {{"ok", false}, {"out", "Error: the local runner stopped."}};

class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() {
    // `which ffmpeg` succeeds through this PATH, so agent starts need no download.
    std::filesystem::create_directories(tools_.path());
    const auto ffmpeg = tools_.path() / "ffmpeg";
    std::ofstream(ffmpeg) << "#!/bin/sh\n";
    ::chmod(ffmpeg.c_str(), 0755);
    threads_ = thread_count();
  }
  void TearDown() override {
    stop_all(agent_);
    EXPECT_TRUE(no_children_left());
    // The runtime and whatever an I/O thread answers into go only once every such thread has ended.
    EXPECT_TRUE(
        eventually("the threads back to their number before", [this] { return thread_count() <= threads_; }));
  }

  // A registered project folder, in the given fixture mode.
  std::string folder(const std::string& name, const std::string& mode = "") {
    const auto dir = home_.path() / name;
    std::filesystem::create_directories(dir);
    if (!mode.empty()) set_fixture_mode(dir, mode);
    return register_folder(folders_, app_, std::filesystem::canonical(dir).string());
  }

  CommandResult start(const std::string& id) {
    return run_task(app_.runtime().executor(), agent_start(app_, folders_, agent_, key_, id)).get();
  }
  Pending<CommandResult> call(const std::string& id, nlohmann::json req) {
    auto [answer, result] = awaited_answer();
    agent_call(folders_, agent_, key_, id, std::move(req), std::move(answer));
    return std::move(result);
  }
  CommandResult clips_start(std::optional<std::string> id) {
    return run_task(app_.runtime().executor(), agent_clips_start(app_, folders_, agent_, key_, std::move(id)))
        .get();
  }
  Pending<CommandResult> clips_call(nlohmann::json req) {
    auto [answer, result] = awaited_answer();
    agent_clips_call(folders_, agent_, key_, std::move(req), std::move(answer));
    return std::move(result);
  }

  // Requests registered with the folder's (or the clips) process and not yet answered.
  std::size_t waiting_on(const std::string& id) {
    std::lock_guard lock(agent_.sessions_mutex);
    auto it = agent_.sessions.find(id);
    return it == agent_.sessions.end() ? 0 : waiting_in(it->second);
  }
  std::size_t waiting_on_clips() {
    std::lock_guard lock(agent_.clips_mutex);
    return agent_.clips ? waiting_in(*agent_.clips) : 0;
  }
  static std::size_t waiting_in(Session& session) {
    std::lock_guard lock(session.pending->mutex);
    return session.pending->slots.size();
  }

  static nlohmann::json value(const CommandResult& r) {
    EXPECT_OK(r);
    return nlohmann::json::parse(r.text(), nullptr, false);
  }
  static std::string failure(const CommandResult& r) {
    EXPECT_EQ(r.kind(), CommandResult::Kind::failure) << r.text();
    return r.text();
  }

  TempDir home_;
  TempDir tools_;
  // Set before the application's threads start: they read the environment.
  ScopedEnv bridge_{"MIRTEL_BRIDGE_BIN", fixture_bridge.string()};
  ScopedEnv dev_{"MIRTEL_DEV", "1"};  // any download that slips through stays on this machine
  ScopedEnv app_path_{"PATH", tools_.path().string() + ":/usr/bin:/bin"};
  FakeApp app_{home_.path()};
  Folders folders_{new_folder_id(), {}};
  Agent agent_;
  const std::string key_ = folders_.key;
  std::size_t threads_ = 0;  // this process's threads once the runtime has started
};

// Bytes waiting in a process's full input pipe (0 until it is full), seen through /proc.
inline int full_input_pipe_bytes(int pid) {
  const int fd =
      ::open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  int n = 0;
  ::ioctl(fd, FIONREAD, &n);
  const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
  ::close(fd);
  return n == capacity ? n : 0;
}

// The size of a process's output pipe, or 0.
inline int output_pipe_size(int pid) {
  const int fd =
      ::open(("/proc/" + std::to_string(pid) + "/fd/1").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  const int size = ::fcntl(fd, F_GETPIPE_SZ);
  ::close(fd);
  return size;
}

// The child process working in root, or 0.
inline int child_working_in(const std::filesystem::path& root) {
  for (int pid : child_pids()) {
    std::error_code ec;
    if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec) == root) return pid;
  }
  return 0;
}

}  // namespace mirtel::testing
