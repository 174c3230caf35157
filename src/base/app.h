// The application handle: what the program's own code needs of the desktop shell. The GTK
// backend implements it in src/platform; tests use a small fake.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/outcome.h"
#include "base/runtime.h"
#include "base/state_store.h"

namespace mirtel {

enum class MessageKind { info, warning };
void PrintTo(MessageKind kind, std::ostream* os);  // for a failed test

struct MessageDialog {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::info;
  // Texts of the accept and decline buttons of a question; both empty for a plain message
  // with the dialog's single default button.
  std::string accept_label;
  std::string decline_label;
};

// The one window and its web view, as the setup step builds it.
struct WindowSettings {
  std::string label;
  std::string url;  // loaded as a remote address
  std::string title;
  int width = 0, height = 0;          // inner size, logical units
  int min_width = 0, min_height = 0;  // minimum inner size
  bool centered = false;
  std::string init_script;  // runs at document start, top-level document only
  // Asked on the main thread for every navigation (top frame and sub-frames) whose target parses
  // as a URL, with the URL's text; true lets it proceed.
  std::function<bool(const std::string& url)> on_navigation;
};

// What the folder chooser gave: nothing (cancelled), a local path, or a failure text.
struct FolderChoice {
  bool cancelled = true;
  std::filesystem::path path;
  std::string failure;
};

class App {
 public:
  virtual ~App() = default;

  // The configuration built at start.
  virtual const Context& context() const = 0;

  // Directories. A directory that cannot be determined fails with "unknown path".
  virtual Outcome<std::filesystem::path> app_data_dir() const = 0;
  virtual Outcome<std::filesystem::path> home_dir() const = 0;
  virtual Outcome<std::filesystem::path> download_dir() const = 0;

  virtual Runtime& runtime() = 0;
  virtual StateStore& states() = 0;

  // Runs fn on the main thread (later, or at once when already there).
  virtual void run_on_main(std::function<void()> fn) = 0;

  // Shows the folder chooser on the main thread, attached to the window "main" when it exists,
  // and calls done (on the main thread) with the choice. Callable from any thread.
  virtual void choose_folder(std::string title, std::function<void(FolderChoice)> done) = 0;

  // Shows a question with two buttons; done(true) for accept, done(false) for decline or close.
  // Callable from any thread; done runs on the main thread.
  virtual void ask(MessageDialog dialog, std::function<void(bool)> done) = 0;

  // Shows a message and returns without waiting for it to be closed. Callable from any thread.
  virtual void show_message(MessageDialog dialog) = 0;

  // Opens url with the system's default handler and waits until the opener program has ended.
  // Blocks the calling thread: call it only from a thread of its own.
  virtual Outcome<void> open_url(const std::string& url) = 0;

  // Builds and shows a window. Main thread only.
  virtual Outcome<void> build_window(WindowSettings settings) = 0;

  // Starts the executable at the path this process started from (which an update may have
  // replaced) as a new process of its own: the same arguments and environment, a session of
  // its own, the standard streams and no other descriptor. Waits until the new process's
  // window is up. Fails with the system's text when the executable cannot be started, or,
  // having ended it, with how it ended or that it stayed silent.
  virtual Outcome<void> start_again() = 0;

  // Ends the event loop, and with it the process, as when the user quits: no shared state is
  // destroyed. Callable from any thread.
  virtual void quit() = 0;
};

}  // namespace mirtel
