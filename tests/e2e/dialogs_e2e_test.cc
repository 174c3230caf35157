// The shell's native dialogs under Xvfb, driven with xdotool as a user would.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "platform/gtk_shell.h"

namespace mirtel::e2e {
namespace {

class DialogsTest : public ::testing::Test {
 protected:
  // GTK keeps the first home it sees for the process, so the tests share one.
  static void SetUpTestSuite() {
    home_ = std::make_unique<ScratchDir>();
    std::filesystem::create_directories(home_->path() / ".local/share");
    setenv("HOME", home_->path().c_str(), 1);
  }
  static void TearDownTestSuite() { home_.reset(); }

  void SetUp() override {
    ShellParts parts;
    parts.permits = [](const Context&, std::string_view, std::string_view, const CallerOrigin&) {
      return false;
    };
    auto shell = platform::GtkShell::create(std::move(parts));
    ASSERT_TRUE(shell) << shell.error();
    shell_ = std::move(*shell);
  }

  // Runs steps on a thread of its own while the main thread runs the loop, as commands do.
  void drive(std::function<void()> steps) {
    std::thread driver([&] {
      steps();
      shell_->run_on_main([] { gtk_main_quit(); });
    });
    shell_->run_loop();
    driver.join();
  }

  static inline std::unique_ptr<ScratchDir> home_;
  std::unique_ptr<platform::GtkShell> shell_;
};

TEST_F(DialogsTest, FolderChooserReturnsTheTypedFolder) {
  auto project = home_->path() / "project";
  std::filesystem::create_directories(project);
  std::promise<FolderChoice> chosen;
  drive([&] {
    shell_->choose_folder("Folder chooser test",
                          [&](FolderChoice choice) { chosen.set_value(std::move(choice)); });
    auto window = find_window("Folder chooser test", 20s);
    ASSERT_TRUE(window);
    ASSERT_TRUE(focus_window(*window));
    ASSERT_TRUE(press_keys("ctrl+l"));
    ASSERT_TRUE(type_text(project.string() + "/"));
    ASSERT_TRUE(press_keys("Return"));
    auto result = chosen.get_future();
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    auto choice = result.get();
    EXPECT_FALSE(choice.cancelled);
    EXPECT_TRUE(choice.failure.empty()) << choice.failure;
    EXPECT_EQ(std::filesystem::canonical(choice.path), std::filesystem::canonical(project));
  });
}

TEST_F(DialogsTest, FolderChooserCancelledByEscape) {
  std::promise<FolderChoice> chosen;
  drive([&] {
    shell_->choose_folder("Cancelled chooser test",
                          [&](FolderChoice choice) { chosen.set_value(std::move(choice)); });
    auto window = find_window("Cancelled chooser test", 20s);
    ASSERT_TRUE(window);
    ASSERT_TRUE(focus_window(*window));
    ASSERT_TRUE(press_keys("Escape"));
    auto result = chosen.get_future();
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(result.get().cancelled);
  });
}

TEST_F(DialogsTest, QuestionClosedWithoutAChoiceDeclines) {
  std::promise<bool> answered;
  drive([&] {
    shell_->ask(MessageDialog{"Обновление test", "Обновить сейчас?", MessageKind::info, "Обновить", "Позже"},
                [&](bool accepted) { answered.set_value(accepted); });
    auto window = find_window("Обновление test", 20s);
    ASSERT_TRUE(window);
    ASSERT_TRUE(focus_window(*window));
    ASSERT_TRUE(press_keys("Escape"));
    auto result = answered.get_future();
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(result.get());
  });
}

TEST_F(DialogsTest, MessageShowsWithoutBlockingAndClosesWithItsButton) {
  drive([&] {
    shell_->show_message(
        MessageDialog{"Message test", "Не получилось обновить", MessageKind::warning, "", ""});
    auto window = find_window("Message test", 20s);
    ASSERT_TRUE(window);
    ASSERT_TRUE(focus_window(*window));
    ASSERT_TRUE(press_keys("Return"));
    EXPECT_TRUE(wait_until([] { return !find_window("Message test", 100ms); }, 20s));
  });
}

}  // namespace
}  // namespace mirtel::e2e
