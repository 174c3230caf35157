// The application handle on GTK 3 + WebKitGTK.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/app.h"
#include "base/shell.h"
#include "base/unique_fd.h"
#include "platform/gobject_ptr.h"
#include "platform/ipc_protocol.h"
#include "platform/process_image.h"

namespace mirtel::platform {

class GtkShell : public App {
 public:
  static Outcome<std::unique_ptr<GtkShell>> create(ShellParts parts);

  const Context& context() const override { return context_; }
  Outcome<std::filesystem::path> app_data_dir() const override;
  Outcome<std::filesystem::path> home_dir() const override;
  Outcome<std::filesystem::path> download_dir() const override;
  Runtime& runtime() override { return runtime_; }
  StateStore& states() override { return states_; }
  void run_on_main(std::function<void()> fn) override;
  void choose_folder(std::string title, std::function<void(FolderChoice)> done) override;
  void ask(MessageDialog dialog, std::function<void(bool)> done) override;
  void show_message(MessageDialog dialog) override;
  Outcome<void> open_url(const std::string& url) override;
  Outcome<void> build_window(WindowSettings settings) override;
  Outcome<void> start_again() override;
  void quit() override;

  // Runs the setup hook once the loop is ready, then the loop until the last window closes.
  // Answers the loop's exit status.
  int run_loop();

 private:
  GtkShell(ShellParts parts, GObjectPtr<WebKitWebContext> web_context, const std::string& marker);

  Context context_;
  InvokeHandler invoke_;
  SetupHook setup_;
  Runtime runtime_{4, 16};
  StateStore states_;
  GObjectPtr<WebKitWebContext> web_context_;
  ProcessImage image_;
  std::string shell_script_;
  std::map<std::string, GtkWindow*> windows_;  // main thread only
  UniqueFd up_channel_;                        // told once the window is up, then closed
};

}  // namespace mirtel::platform
