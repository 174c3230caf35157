// The shell's native dialogs under Xvfb, driven with xdotool as a user would.
#include <atomic>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "expect_ok.h"
#include "harness.h"
#include "platform/gtk_shell.h"

namespace mirtel::e2e {
namespace {

// Each test builds a GTK shell in this process and hands its steps to drive, which runs them
// beside the shell's main loop.
class DialogsTest : public ::testing::Test {
 protected:
  // GTK keeps the first home it sees for the process, so the tests share one.
  static void SetUpTestSuite() {
    home_ = std::make_unique<TempDir>();
    std::filesystem::create_directories(home_->path() / ".local/share");
    // Overwrites HOME (the 1) before any shell is created, with .local/share made beforehand
    // inside the temporary home.
    setenv("HOME", home_->path().c_str(), 1);
  }
  // Dropping the TempDir after the last test removes the shared home.
  static void TearDownTestSuite() { home_.reset(); }

  void SetUp() override {
    ShellParts parts;
    // Every command is refused; these tests touch only the dialogs.
    parts.permits = [](const Context&, std::string_view, std::string_view, const CallerOrigin&) {
      return false;
    };
    // If creation fails, ASSERT_OK ends SetUp and the test body is not run.
    auto shell = platform::GtkShell::create(std::move(parts));
    ASSERT_OK(shell);
    shell_ = std::move(*shell);
  }

  // Runs steps on a thread of its own while the main thread runs the loop, as commands do.
  void drive(std::function<void()> steps) {
    // Capturing by reference holds because the thread is joined before drive returns.
    std::thread driver([&] {
      steps();
      // A failed ASSERT inside steps only returns from steps, so the loop is still told to quit.
      // gtk_main_quit is posted to the loop's own thread through run_on_main.
      shell_->run_on_main([] { gtk_main_quit(); });
    });
    // Blocks until the driver's quit arrives; dialog callbacks fire on this thread meanwhile.
    shell_->run_loop();
    driver.join();
  }

  static inline std::unique_ptr<TempDir> home_;
  std::unique_ptr<platform::GtkShell> shell_;
};

// Ctrl+L opens the chooser's location entry so a path can be typed, then Return accepts it.
TEST_F(DialogsTest, FolderChooserReturnsTheTypedFolder) {
  auto project = home_->path() / "project";
  std::filesystem::create_directories(project);
  std::promise<FolderChoice> chosen;
  drive([&] {
    shell_->choose_folder("Folder chooser test",
                          [&](FolderChoice choice) { chosen.set_value(std::move(choice)); });
    auto window = find_window("Folder chooser test", window_wait);
    ASSERT_TRUE(window) << "the dialog never showed";
    ASSERT_TRUE(focus_window(*window));
    ASSERT_TRUE(press_keys("ctrl+l"));
    ASSERT_TRUE(type_text(project.string() + "/"));
    ASSERT_TRUE(press_keys("Return"));
    auto result = chosen.get_future();
    // On timeout the ASSERT returns from steps, and drive still ends the loop.
    ASSERT_EQ(result.wait_for(report_wait), std::future_status::ready) << "the dialog never answered";
    auto choice = result.get();
    EXPECT_FALSE(choice.cancelled);
    EXPECT_TRUE(choice.failure.empty()) << choice.failure;
    // Both sides are made canonical, so links in the temporary path do not cause a mismatch.
    EXPECT_EQ(std::filesystem::canonical(choice.path), std::filesystem::canonical(project));
  });
}

TEST_F(DialogsTest, FolderChooserCancelledByEscape) {
  std::promise<FolderChoice> chosen;
  drive([&] {
    shell_->choose_folder("Cancelled chooser test",
                          [&](FolderChoice choice) { chosen.set_value(std::move(choice)); });
    auto window = find_window("Cancelled chooser test", window_wait);
    ASSERT_TRUE(window) << "the dialog never showed";
    ASSERT_TRUE(focus_window(*window));
    // Escape closes the chooser, and the callback must report it as cancelled.
    ASSERT_TRUE(press_keys("Escape"));
    auto result = chosen.get_future();
    ASSERT_EQ(result.wait_for(report_wait), std::future_status::ready) << "the dialog never answered";
    EXPECT_TRUE(result.get().cancelled);
  });
}

TEST_F(DialogsTest, QuestionClosedWithoutAChoiceDeclines) {
  std::promise<bool> answered;
  drive([&] {
    // The title also names the window, which find_window searches for; the last two strings are
    // the accept and decline labels.
    shell_->ask(MessageDialog{"Обновление test", "Обновить сейчас?", MessageKind::info, "Обновить", "Позже"},
                [&](bool accepted) { answered.set_value(accepted); });
    auto window = find_window("Обновление test", window_wait);
    ASSERT_TRUE(window) << "the dialog never showed";
    ASSERT_TRUE(focus_window(*window));
    // Escape gives no button choice, and the answer must be false.
    ASSERT_TRUE(press_keys("Escape"));
    auto result = answered.get_future();
    ASSERT_EQ(result.wait_for(report_wait), std::future_status::ready) << "the dialog never answered";
    EXPECT_FALSE(result.get());
  });
}

TEST_F(DialogsTest, MessageShowsWithoutBlockingAndClosesWithItsButton) {
  drive([&] {
    // show_message takes no callback and returns at once, so the driver can go on to find the
    // window.
    shell_->show_message(
        MessageDialog{"Message test", "Не получилось обновить", MessageKind::warning, "", ""});
    auto window = find_window("Message test", window_wait);
    ASSERT_TRUE(window) << "the dialog never showed";
    ASSERT_TRUE(focus_window(*window));
    ASSERT_TRUE(press_keys("Return"));
    // Each probe searches for up to 100 ms, repeated until settle_wait ends.
    EXPECT_TRUE(eventually(
        "the message gone after its button", [] { return !find_window("Message test", 100ms); },
        settle_wait));
  });
}

// Zero by default; for the display only width and height are filled.
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// The window's place and size, or the display's with an empty id.
std::optional<Geometry> geometry(const std::string& window_id) {
  std::string out;
  const std::vector<std::string> argv =
      window_id.empty() ? std::vector<std::string>{"xdotool", "getdisplaygeometry"}
                        : std::vector<std::string>{"xdotool", "getwindowgeometry", "--shell", window_id};
  if (run_program(argv, &out) != 0) return std::nullopt;
  Geometry g;
  if (window_id.empty()) {
    // getdisplaygeometry prints width then height separated by whitespace, read in that order.
    std::istringstream(out) >> g.width >> g.height;
    return g;
  }
  std::istringstream lines(out);
  // With --shell, xdotool prints NAME=value lines. Lines without '=' are skipped, and std::stoi
  // throws if a value is not a number.
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq);
    const int value = std::stoi(line.substr(eq + 1));
    if (name == "X") g.x = value;
    if (name == "Y") g.y = value;
    if (name == "WIDTH") g.width = value;
    if (name == "HEIGHT") g.height = value;
  }
  return g;
}

// A version of hundreds of characters with nowhere to break a line must not push the dialog, and
// its buttons, off the screen.
TEST_F(DialogsTest, ALongUnbrokenWordKeepsTheDialogOnTheScreen) {
  // Six characters plus 250 letters give a 256-character version with no space or hyphen after the
  // first.
  const std::string version = "1.3.0-" + std::string(250, 'a');
  const std::string text = "Вышла новая версия приложения Mirtel — " + version +
                           ".\nОбновить сейчас? Приложение перезапустится, займёт меньше минуты.";
  struct Case {
    const char* title;
    bool question;
  };
  // Each case gets its own promise and its own drive, so the loop starts and quits once per case.
  for (const Case c : {Case{"Long question test", true}, Case{"Long notice test", false}}) {
    SCOPED_TRACE(c.title);
    std::promise<bool> answered;
    drive([&] {
      if (c.question) {
        shell_->ask(MessageDialog{c.title, text, MessageKind::info, "Обновить", "Позже"},
                    [&](bool accepted) { answered.set_value(accepted); });
      } else {
        shell_->show_message(MessageDialog{c.title, text, MessageKind::warning, "", ""});
      }
      auto window = find_window(c.title, window_wait);
      ASSERT_TRUE(window) << "the dialog never showed";
      // The empty id selects the display's size.
      auto screen = geometry("");
      ASSERT_TRUE(screen);
      // Measured once it has its final size: the size it is mapped with may still grow.
      std::optional<Geometry> seen;
      (void)eventually(
          "the dialog's geometry",
          [&] {
            // The last attempt stays in seen even if eventually gives up, hence the separate
            // ASSERT below.
            seen = geometry(*window);
            return seen && seen->width > 0;
          },
          window_wait);
      ASSERT_TRUE(seen) << "no geometry for the dialog";
      // The left, right and bottom edges are checked against the screen; the top edge is not.
      EXPECT_GE(seen->x, 0);
      EXPECT_LE(seen->x + seen->width, screen->width)
          << "the dialog is " << seen->width << " wide on a screen " << screen->width << " wide";
      EXPECT_LE(seen->y + seen->height, screen->height);
      // A relative name, so screenshot puts it under the build folder.
      screenshot(std::string("e2e-dialog-") + (c.question ? "long-question" : "long-notice") + ".png");
      ASSERT_TRUE(focus_window(*window));
      if (c.question) {
        // "Позже" is the second button.
        ASSERT_TRUE(press_keys("Tab"));
        // With focus moved by Tab, Return presses the decline button, so the answer must be false.
        ASSERT_TRUE(press_keys("Return"));
        auto result = answered.get_future();
        ASSERT_EQ(result.wait_for(settle_wait), std::future_status::ready) << "no answer from the question";
        EXPECT_FALSE(result.get());
      } else {
        ASSERT_TRUE(press_keys("Return"));
        EXPECT_TRUE(eventually(
            "the notice gone", [&] { return !find_window(c.title, 100ms); }, settle_wait));
      }
    });
  }
}

}  // namespace
}  // namespace mirtel::e2e
