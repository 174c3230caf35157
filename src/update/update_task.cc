/*
 * Runs the self-update as a coroutine. After a delay it removes leftovers, checks the manifest,
 * asks the user, then downloads, verifies and installs the archive, starts the new process and
 * ends this one. Tidying, checking, downloading and installing go through
 * app.runtime().run_blocking; verification runs between download and install on the coroutine
 * itself. Every platform-dependent step comes from UpdateSteps: embedded_update_steps fills it
 * with the real ones, and a caller can pass others. Failures before the user accepts end silently,
 * and failures after it end in the failure dialog.
 */
#include "update/update_task.h"

#include <optional>
#include <string_view>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/await_answer.h"

namespace mirtel {

// The dialog is taken by value, so the caller's copy keeps its title.
MessageDialog set_update_dialog_title(MessageDialog dialog) {
  dialog.title = "Обновление Mirtel";
  return dialog;
}

namespace update {
namespace {

// The wait before tidying and the update check begin.
constexpr auto start_delay = std::chrono::seconds(8);

// The description of a new version that cannot be started, once the previous one is back or
// failed to come back.
std::string start_failure(const std::string& error, const Outcome<void>& rolled_back) {
  // Example with a failed roll back: error "E" and roll-back error "R" give "the new version
  // cannot be started: E; the previous version cannot be put back: R".
  std::string text = "the new version cannot be started: " + error;
  if (!rolled_back) text += "; the previous version cannot be put back: " + rolled_back.error();
  return text;
}

asio::awaitable<Outcome<void>> download_and_install(App& app, const Updater& updater, const Update& update,
                                                    UpdateSteps& steps) {
  // The lambdas capture by reference the locals and parameters that the coroutine awaits on;
  // download and install run through run_blocking, and verification does not.
  auto download = [&updater, &update] { return download_update(updater, update); };
  auto archive = co_await app.runtime().run_blocking(download);
  if (!archive) co_return archive.failure();
  // Verification comes before install, so an archive whose signature does not match never reaches
  // steps.install.
  if (auto verified = verify_update(updater, update, *archive); !verified) co_return verified;
  auto install = [&archive, &steps] { return install_and_start(*archive, steps); };
  co_return co_await app.runtime().run_blocking(install);
}

}  // namespace

// A failed install returns its failure unchanged, and start_new is not called.
Outcome<void> install_and_start(const Bytes& archive, UpdateSteps& steps) {
  auto installed = steps.install(archive);
  if (!installed) return installed.failure();
  // The previous version waits in the staging folder, and the next installation for its turn,
  // until the new process is up; either way the folder goes with the installation.
  if (auto started = steps.start_new(); !started)
    return fail(start_failure(started.error(), installed->roll_back()));
  // Success here means the new process reported it is up; ending this process is left to the
  // caller.
  return {};
}

// The updater configuration and site host are read from app.context() once, when the steps are
// built.
UpdateSteps embedded_update_steps(App& app, std::function<void()> end) {
  return UpdateSteps{
      .config = updater_config(app.context()),
      .site_host = app.context().site_host,
      .delay = start_delay,
      .tidy =
          [] {
            // Without a known executable path there is no folder to tidy, so nothing is done.
            auto executable = running_executable();
            if (!executable) return;
            // While an installation runs, what lies beside the executable is its business.
            if (auto lock = InstallLock::try_take(executable->parent_path()))
              remove_abandoned_staging(executable->parent_path());
          },
      .install = [](const Bytes& archive) -> Outcome<Installation> {
        // A failure from program_at_start becomes the install's failure, and install_over is not
        // reached.
        const auto& program = program_at_start();
        if (!program) return program.failure();
        return install_over(*program, archive);
      },
      .start_new = [&app] { return app.start_again(); },
      .end = std::move(end),
  };
}

// The version appears exactly as the manifest wrote it.
MessageDialog update_question_dialog(const std::string& version) {
  MessageDialog dialog;
  dialog.message = "Вышла новая версия приложения Mirtel — " + version +
                   ".\nОбновить сейчас? Приложение перезапустится, займёт меньше минуты.";
  dialog.kind = MessageKind::info;
  dialog.accept_label = "Обновить";
  dialog.decline_label = "Позже";
  return set_update_dialog_title(std::move(dialog));
}

MessageDialog update_failure_dialog(const std::string& description, const std::string& site_host) {
  MessageDialog dialog;
  // Whatever the description ends with, the sentence ends with one full stop.
  std::string_view text = description;
  while (text.ends_with('.')) text.remove_suffix(1);
  // Example: "Disk quota exceeded." is trimmed to "Disk quota exceeded" and the sentence then adds
  // its one stop. The site host is followed by "/download".
  dialog.message = "Не получилось обновить: " + std::string(text) + ".\nСкачайте новую версию на " +
                   site_host + "/download";
  dialog.kind = MessageKind::warning;
  return set_update_dialog_title(std::move(dialog));
}

// The steps are owned by the coroutine frame, so lambdas capturing steps by reference refer to
// this copy.
asio::awaitable<void> update_task(App& app, UpdateSteps steps) {
  asio::steady_timer timer(co_await asio::this_coro::executor, steps.delay);
  co_await timer.async_wait(asio::use_awaitable);
  auto tidy = [&steps] { steps.tidy(); };
  // The tidy runs at every launch, before and regardless of the update check.
  co_await app.runtime().run_blocking(tidy);

  // Until the user has answered, every failure is silent.
  auto updater = build_updater(steps.config);
  // An updater that cannot be built, for example from an unreadable key, ends the task with no
  // dialog.
  if (!updater) co_return;
  auto check = [&updater] { return check_for_update(*updater); };
  auto checked = co_await app.runtime().run_blocking(check);
  // A failed check and a manifest offering nothing newer are treated alike: silence.
  if (!checked || !checked->has_value()) co_return;
  const Update& update = **checked;

  // The answer arrives through the callback handed to app.ask; only true goes on to the download.
  bool accepted = co_await await_answer([&app, &update](std::function<void(bool)> done) {
    app.ask(update_question_dialog(update.version), std::move(done));
  });
  if (!accepted) co_return;

  // From here on every failure is shown, with the site host as the place to download by hand.
  auto started = co_await download_and_install(app, *updater, update, steps);
  if (!started) {
    app.show_message(update_failure_dialog(started.error(), steps.site_host));
    co_return;
  }
  // end is reached only after the new process reported it is up.
  steps.end();
}

}  // namespace update

// Builds the real steps, then delegates to the task that takes steps.
asio::awaitable<void> update_task(App& app, std::function<void()> end) {
  return update::update_task(app, update::embedded_update_steps(app, std::move(end)));
}

// Detached, so the task's completion is not observed by the caller.
void spawn_update_task(App& app, std::function<void()> end) {
  app.runtime().spawn_detached(update_task(app, std::move(end)));
}

}  // namespace mirtel
