// The one door from the command channel into the program's own commands.
#pragma once

#include <span>
#include <string_view>

#include "base/app.h"
#include "base/command.h"

namespace mirtel {

// Takes a call that passed the permission check. Answers false, without running anything, when
// the name is none of the program's commands; the shell then rejects the call itself.
bool invoke_handler(App& app, CommandCall call);

}  // namespace mirtel
