// What the desktop shell is built from; src/platform builds and runs it (platform/shell.h).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/app.h"
#include "base/command.h"
#include "base/context.h"
#include "base/outcome.h"

namespace mirtel {

// Where a command call comes from, as the permission check sees it.
struct CallerOrigin {
  bool local = false;  // the document comes from the application's local origin
  std::string url;     // otherwise the calling document's URL (or its origin followed by "/")
};

// The permission check that every command call passes before the dispatcher: whether the
// configuration lets the window labelled window_label call command from origin.
using PermissionFn = std::function<bool(const Context& context, std::string_view command,
                                        std::string_view window_label, const CallerOrigin& origin)>;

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
  PermissionFn permits;
  SetupHook setup;
};

}  // namespace mirtel
