// Building and running the desktop shell (GTK + WebKitGTK, in src/platform).
#pragma once

#include <functional>
#include <memory>

#include "lib/app.h"
#include "lib/command.h"
#include "lib/config.h"
#include "lib/outcome.h"

namespace mirtel {

// The dispatcher of the program's own commands; called on the main thread after the permission
// check has admitted the call. False means the name is not one of its commands; the shell then
// rejects the call with its own text naming the command.
using InvokeHandler = std::function<bool(App&, CommandCall)>;

// Run once on the main thread when the event loop is ready. A failure ends the process with the
// shell's setup-failure message.
using SetupHook = std::function<Outcome<void>(App&)>;

struct ShellParts {
  Context context;
  InvokeHandler invoke;
  SetupHook setup;
};

// Builds the application: GTK, the web context with its schemes, the runtime and the
// facilities. Fails with a description (for example when there is no display).
Outcome<std::unique_ptr<App>> build_shell(ShellParts parts);

// Runs the event loop until the last window closes, then ends the process with the loop's
// status without destroying the application or any shared state.
[[noreturn]] void run_shell(std::unique_ptr<App> app);

}  // namespace mirtel
