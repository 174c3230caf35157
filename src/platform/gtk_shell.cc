#include "platform/gtk_shell.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "base/executable_path.h"
#include "base/handover.h"
#include "base/secret.h"
#include "platform/asset_scheme.h"
#include "platform/dialogs.h"
#include "platform/dirs.h"
#include "platform/ipc_scheme.h"
#include "platform/main_thread.h"
#include "platform/opener.h"
#include "platform/shell_scripts.h"
#include "platform/web_window.h"
#include "platform/window_icon.h"

namespace mirtel::platform {

namespace {

constexpr const char* main_window_label = "main";

// Nothing a page starts is ever saved: the engine would write it into the download folder or
// the home on its own, overwriting what is there. Cancelled as it starts, before a destination
// exists; a destination asked for later is refused as well.
gboolean refuse_destination(WebKitDownload* download, gchar*, gpointer) {
  webkit_download_cancel(download);
  return TRUE;
}

void refuse_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(refuse_destination), nullptr);
  webkit_download_cancel(download);
}

// A queue on the executor's threads whose jobs run one at a time, in the order given.
std::function<void(std::function<void()>)> one_at_a_time(const asio::any_io_executor& executor) {
  return [strand = asio::make_strand(executor)](std::function<void()> job) {
    asio::post(strand, std::move(job));
  };
}

// The icon every window of the application shows unless it sets its own.
void set_default_window_icon(std::string_view png) {
  if (auto icon = window_icon(png)) gtk_window_set_default_icon(icon.get());
}

}  // namespace

GtkShell::GtkShell(ShellParts parts, GObjectPtr<WebKitWebContext> web_context, const std::string& marker)
    : context_(std::move(parts.context)),
      invoke_(std::move(parts.invoke)),
      setup_(std::move(parts.setup)),
      web_context_(std::move(web_context)),
      image_(current_process_image()),
      shell_script_(bridge_script(marker) + "\n" + std::string(facility_script())) {}

Outcome<std::unique_ptr<GtkShell>> GtkShell::create(ShellParts parts) {
  // Both before anything can start a child or move the executable.
  UniqueFd up_channel = take_up_channel();
  (void)program_at_start();
  // The desktop tells the application's windows by this name (their WM_CLASS), whatever the
  // executable's file is called.
  if (!parts.context.package.name.empty()) g_set_prgname(parts.context.package.name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return fail("GTK cannot be initialised: no display");
  set_default_window_icon(parts.context.window_icon_png);
  auto web_context = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new());
  // Only takes effect before the first web view exists.
  webkit_web_context_set_sandbox_enabled(web_context.get(), TRUE);
  register_asset_scheme(web_context.get(), parts.context.assets);
  g_signal_connect(web_context.get(), "download-started", G_CALLBACK(refuse_download), nullptr);

  // Made here and known only to the channel and the bridge script of this launch.
  auto endpoint = std::make_shared<IpcEndpoint>();
  endpoint->marker = random_hex(16);
  PermissionFn permits = std::move(parts.permits);
  std::unique_ptr<GtkShell> shell(new GtkShell(std::move(parts), web_context, endpoint->marker));
  shell->up_channel_ = std::move(up_channel);
  GtkShell* self = shell.get();
  endpoint->check = [self, permits = std::move(permits)](std::string_view command, std::string_view label,
                                                         const CallerOrigin& origin) {
    return permits(self->context_, command, label, origin);
  };
  endpoint->deliver = [self](CommandCall call) { return self->invoke_(*self, std::move(call)); };
  endpoint->in_background = one_at_a_time(self->runtime_.blocking_executor());
  endpoint->whole_in_background = one_at_a_time(self->runtime_.blocking_executor());
  register_ipc_scheme(web_context.get(), std::move(endpoint));
  return shell;
}

Outcome<std::filesystem::path> GtkShell::app_data_dir() const {
  return platform::app_data_dir(context_.config.identifier);
}

Outcome<std::filesystem::path> GtkShell::home_dir() const { return platform::home_dir(); }

Outcome<std::filesystem::path> GtkShell::download_dir() const { return platform::download_dir(); }

void GtkShell::run_on_main(std::function<void()> fn) { run_on_main_thread(std::move(fn)); }

void GtkShell::choose_folder(std::string title, std::function<void(FolderChoice)> done) {
  run_on_main_thread([this, title = std::move(title), done = std::move(done)]() mutable {
    auto main = windows_.find(main_window_label);
    auto home = home_dir();
    show_folder_chooser(main == windows_.end() ? nullptr : main->second, title,
                        home ? *home : std::filesystem::path(), std::move(done));
  });
}

void GtkShell::ask(MessageDialog dialog, std::function<void(bool)> done) {
  run_on_main_thread([dialog = std::move(dialog), done = std::move(done)]() mutable {
    show_question(dialog, std::move(done));
  });
}

void GtkShell::show_message(MessageDialog dialog) {
  run_on_main_thread([dialog = std::move(dialog)] { show_notice(dialog); });
}

Outcome<void> GtkShell::open_url(const std::string& url) { return run_opener("xdg-open", url); }

Outcome<void> GtkShell::build_window(WindowSettings settings) {
  std::string label = settings.label;
  if (windows_.count(label)) return fail("a window labelled \"" + label + "\" already exists");
  GtkWindow* window = open_web_window(web_context_.get(), std::move(settings), shell_script_, [this, label] {
    windows_.erase(label);
    if (windows_.empty()) gtk_main_quit();
  });
  windows_.emplace(label, window);
  return {};
}

Outcome<void> GtkShell::start_again() {
  // The old window stays meanwhile.
  auto up = start_and_await_up(image_, up_bound);
  if (!up) return up.failure();
  return {};
}

void GtkShell::quit() {
  run_on_main_thread([] { gtk_main_quit(); });
}

int GtkShell::run_loop() {
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* shell = static_cast<GtkShell*>(data);
        auto setup = std::exchange(shell->setup_, nullptr);
        if (!setup) return G_SOURCE_REMOVE;
        auto done = setup(*shell);
        if (!done) {
          std::fprintf(stderr, "Mirtel: setup failed: %s\n", done.error().c_str());
          std::abort();
        }
        // Up once the loop has nothing more urgent to do: the window is built and drawn.
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer data) -> gboolean {
              say_up(std::move(static_cast<GtkShell*>(data)->up_channel_));
              return G_SOURCE_REMOVE;
            },
            shell, nullptr);
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  gtk_main();
  return 0;
}

}  // namespace mirtel::platform
