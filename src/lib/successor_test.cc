/*
 * Checks that end_for_successor defers its work to the main queue, and that by the time quit runs
 * there the keep-awake child has been released and its process is gone.
 */
#include "lib/successor.h"

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "awake/awake.h"
#include "fake_app.h"
#include "folder/registry.h"

namespace mirtel {
namespace {

using mirtel::testing::FakeApp;
using mirtel::testing::TempDir;

// Notes, at the moment the process is asked to end, whether a keep-awake child is still held.
class EndingApp : public FakeApp {
 public:
  using FakeApp::FakeApp;
  void quit() override {
    FakeApp::quit();
    auto* awake = states().get<Awake>();
    std::lock_guard lock(awake->child_mutex);
    held_at_quit = awake->child.has_value();
  }
  // Starts true, so a quit that never runs leaves the check failing.
  bool held_at_quit = true;
};

TEST(EndForSuccessor, ReleasesTheKeepAwakeChildOnTheMainThreadBeforeQuitting) {
  TempDir dir;
  const auto recorder = dir.path() / "inhibitor";
  // Takes the inhibitor's four options, then runs the watcher in its place.
  std::ofstream(recorder) << "#!/bin/sh\nshift 4\nexec \"$@\"\n";
  std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
  EndingApp app(dir.path());
  const std::string key = "00112233445566778899aabbccddeeff";
  Folders folders{key, {}};
  app.states().manage(std::make_unique<Agent>());
  app.states().manage(std::make_unique<Awake>(recorder.string()));
  auto* awake = app.states().get<Awake>();
  ASSERT_TRUE(set_awake(key, true, folders, *awake));
  ASSERT_TRUE(awake->child);
  const pid_t child = awake->child->pid();

  end_for_successor(app);
  // Before the main queue runs, nothing has quit and the child is still alive, which shows the
  // work is queued and not done in place.
  EXPECT_EQ(app.quits, 0) << "ended off the main thread";
  EXPECT_EQ(::kill(child, 0), 0);
  app.run_main_queue();
  EXPECT_EQ(app.quits, 1);
  EXPECT_FALSE(app.held_at_quit);
  // kill with signal 0 only tests whether the process exists; a nonzero result means the child is
  // gone.
  EXPECT_NE(::kill(child, 0), 0) << "the keep-awake child outlives the process";
}

}  // namespace
}  // namespace mirtel
