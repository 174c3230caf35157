#include "update/update_task.h"

#include <optional>
#include <type_traits>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "mirtel/config_values.h"
#include "update/await_answer.h"
#include "update/executable_install.h"

namespace mirtel {

MessageDialog set_update_dialog_title(MessageDialog dialog) {
  dialog.title = "Обновление Mirtel";
  return dialog;
}

namespace update {
namespace {

constexpr auto start_delay = std::chrono::seconds(8);

// Runs fn on the blocking pool. The optional carries results that have no empty state.
template <class F>
auto on_blocking_pool(App& app, F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  auto result = co_await app.runtime().run_blocking(
      [f = std::move(fn)]() mutable { return std::optional(f()); });
  co_return std::move(*result);
}

asio::awaitable<Outcome<void>> download_verify_install(App& app, const Updater& updater,
                                                       const Update& update, UpdateSteps& steps) {
  auto archive = co_await on_blocking_pool(app, [&] { return download_update(update); });
  if (!archive) co_return archive.failure();
  if (auto verified = verify_update(updater, update, *archive); !verified) co_return verified;
  co_return steps.install(*archive);
}

}  // namespace

UpdateSteps embedded_update_steps(App& app) {
  return UpdateSteps{
      .config = embedded_updater_config(),
      .site_host = generated::site_host,
      .delay = start_delay,
      .install = [](const Bytes& archive) -> Outcome<void> {
        auto target = running_executable();
        if (!target) return target.failure();
        return install_executable(archive, *target);
      },
      .restart = [&app] { app.restart(); },
  };
}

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
  dialog.message = "Не получилось обновить: " + description + ".\nСкачайте новую версию на " +
                   site_host + "/download";
  dialog.kind = MessageKind::warning;
  return set_update_dialog_title(std::move(dialog));
}

asio::awaitable<void> update_task(App& app, UpdateSteps steps) {
  asio::steady_timer timer(co_await asio::this_coro::executor, steps.delay);
  co_await timer.async_wait(asio::use_awaitable);

  // Until the user has answered, every failure is silent.
  auto updater = build_updater(steps.config);
  if (!updater) co_return;
  auto checked = co_await on_blocking_pool(app, [&] { return check_for_update(*updater); });
  if (!checked || !checked->has_value()) co_return;
  const Update& update = **checked;

  bool accepted = co_await await_answer([&app, &update](std::function<void(bool)> done) {
    app.ask(update_question_dialog(update.version), std::move(done));
  });
  if (!accepted) co_return;

  auto installed = co_await download_verify_install(app, *updater, update, steps);
  if (!installed) {
    app.show_message(update_failure_dialog(installed.error(), steps.site_host));
    co_return;
  }
  steps.restart();
}

}  // namespace update

asio::awaitable<void> update_task(App& app) {
  return update::update_task(app, update::embedded_update_steps(app));
}

void spawn_update_task(App& app) { app.runtime().spawn_detached(update_task(app)); }

}  // namespace mirtel
