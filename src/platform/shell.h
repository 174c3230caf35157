// Building and running the desktop shell (GTK + WebKitGTK).
#pragma once

#include <memory>

#include "base/app.h"
#include "base/outcome.h"
#include "base/shell.h"

namespace mirtel {

// Builds the application: GTK, the web context with its schemes, the runtime and the
// facilities. Fails with a description (for example when there is no display).
Outcome<std::unique_ptr<App>> build_shell(ShellParts parts);

// Runs the event loop until the last window closes, then ends the process with the loop's
// status without destroying the application or any shared state.
[[noreturn]] void run_shell(std::unique_ptr<App> app);

}  // namespace mirtel
