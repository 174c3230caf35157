// A test double of the application handle: a configuration of the test's, real runtime and
// state store, directories under a temporary home, dialogs and the opener answered by the test.
#pragma once

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/app.h"
#include "base/context.h"
#include "temp_dir.h"

namespace mirtel::testing {

// A configuration like the build's, but for a site of its own: a reader that takes the build's
// values past the application handle gets the wrong host.
inline Context fake_context() {
  Context context;
  context.config = AppConfig{"Mirtel", "1.2.8", "ru.mirtel.app",
                             UpdaterSettings{{"https://mirtel.test/dl/latest.json"}, ""}};
  context.package = PackageInfo{"mirtel"};
  context.site_host = "mirtel.test";
  context.keep_awake_program = "/usr/bin/systemd-inhibit";
  return context;
}

class FakeApp : public App {
 public:
  explicit FakeApp(std::filesystem::path home) : home_(std::move(home)), runtime_(4, 8) {}

  const Context& context() const override { return configuration; }

  Outcome<std::filesystem::path> app_data_dir() const override {
    if (home_.empty()) return fail("unknown path");
    return home_ / ".local/share" / configuration.config.identifier;
  }
  Outcome<std::filesystem::path> home_dir() const override {
    if (home_.empty()) return fail("unknown path");
    return home_;
  }
  Outcome<std::filesystem::path> download_dir() const override {
    if (!downloads.empty()) return downloads;
    return fail("unknown path");
  }
  Runtime& runtime() override { return runtime_; }
  StateStore& states() override { return states_; }

  // Main-thread work is queued; the test runs it with run_main_queue().
  void run_on_main(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    main_queue_.push_back(std::move(fn));
  }
  std::size_t run_main_queue() {
    std::size_t n = 0;
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mutex_);
        if (main_queue_.empty()) return n;
        fn = std::move(main_queue_.front());
        main_queue_.pop_front();
      }
      fn();
      ++n;
    }
  }

  void choose_folder(std::string title, std::function<void(FolderChoice)> done) override {
    run_on_main([this, title = std::move(title), done = std::move(done)] {
      chooser_titles.push_back(title);
      done(folder_choice);
    });
  }
  void ask(MessageDialog dialog, std::function<void(bool)> done) override {
    run_on_main([this, dialog = std::move(dialog), done = std::move(done)] {
      dialogs.push_back(dialog);
      done(ask_answer);
    });
  }
  void show_message(MessageDialog dialog) override {
    run_on_main([this, dialog = std::move(dialog)] { dialogs.push_back(dialog); });
  }
  Outcome<void> open_url(const std::string& url) override {
    std::lock_guard lock(mutex_);
    opened.push_back(url);
    return {};
  }
  Outcome<void> build_window(WindowSettings settings) override {
    windows.push_back(std::move(settings));
    if (!window_failure.empty()) return fail(window_failure);
    return {};
  }
  Outcome<void> start_again() override { return fail("no second process in tests"); }
  void quit() override { ++quits; }

  std::vector<std::string> opened_urls() {
    std::lock_guard lock(mutex_);
    return opened;
  }

  // Set by tests.
  Context configuration = fake_context();
  std::filesystem::path downloads;
  FolderChoice folder_choice;
  bool ask_answer = false;
  std::string window_failure;

  // Recorded.
  std::vector<std::string> chooser_titles;
  std::vector<MessageDialog> dialogs;
  std::vector<WindowSettings> windows;
  int quits = 0;

 private:
  std::filesystem::path home_;
  Runtime runtime_;
  StateStore states_;
  std::mutex mutex_;
  std::deque<std::function<void()>> main_queue_;
  std::vector<std::string> opened;
};

}  // namespace mirtel::testing
