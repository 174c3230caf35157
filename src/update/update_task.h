// The self-update task: once per launch, shortly after start, offer a newer version to the
// user and, when accepted, download, verify and install it, then restart.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "lib/app.h"
#include "lib/command.h"
#include "lib/outcome.h"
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
  std::function<Outcome<void>(const Bytes& archive)> install;
  std::function<void()> restart;
};

// The build's configuration, installation over the running executable and the app's restart.
UpdateSteps embedded_update_steps(App& app);

MessageDialog update_question_dialog(const std::string& version);
MessageDialog update_failure_dialog(const std::string& description, const std::string& site_host);

asio::awaitable<void> update_task(App& app, UpdateSteps steps);

}  // namespace update

// The task with the build's settings. Answers nobody: every outcome ends in a dialog, a
// restart or silence.
asio::awaitable<void> update_task(App& app);

// Starts update_task on the app's runtime, detached, and returns at once.
void spawn_update_task(App& app);

}  // namespace mirtel
