// The self-update task: once per launch, shortly after start, offer a newer version to the
// user and, when accepted, download, verify and install it, then restart. A new version that
// cannot be started is taken back and the failure dialog shown instead.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/app.h"
#include "base/bytes.h"
#include "base/outcome.h"
#include "update/executable_install.h"
#include "update/updater.h"

namespace mirtel {

// Gives a dialog the self-update title; used for both of the task's dialogs.
MessageDialog set_update_dialog_title(MessageDialog dialog);

namespace update {

// Everything the task takes from the build and the platform, so a test can run it whole.
struct UpdateSteps {
  UpdaterConfig config;
  std::string site_host;  // named in the failure dialog
  std::chrono::steady_clock::duration delay;
  // Removes what killed installations left; run once the delay is over.
  std::function<void()> tidy;
  std::function<Outcome<Installation>(const Bytes& archive)> install;
  // Starts the installed version as a new process and waits until it is up; fails, having
  // ended it, when it ends or stays silent.
  std::function<Outcome<void>()> start_new;
  // Ends this process once the new one has started.
  std::function<void()> end;
};

// The configuration built at start, installation over the running executable, and the
// hand-over to the new process, after which end ends this one.
UpdateSteps embedded_update_steps(App& app, std::function<void()> end);

MessageDialog update_question_dialog(const std::string& version);
MessageDialog update_failure_dialog(const std::string& description, const std::string& site_host);

// Installs the archive and starts the new version; when the new process is not up, puts the
// previous version back. Blocks: waits for other installations and for the new process.
Outcome<void> install_and_start(const Bytes& archive, UpdateSteps& steps);

asio::awaitable<void> update_task(App& app, UpdateSteps steps);

}  // namespace update

// The task with the build's settings; end ends this process once the new version has started.
// Answers nobody: every outcome ends in a dialog, a restart or silence.
asio::awaitable<void> update_task(App& app, std::function<void()> end);

// Starts update_task on the app's runtime, detached, and returns at once.
void spawn_update_task(App& app, std::function<void()> end);

}  // namespace mirtel
