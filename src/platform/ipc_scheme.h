// The command channel's native side: a custom URI scheme that the page-side bridge POSTs to.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "lib/command.h"
#include "platform/ipc_protocol.h"

namespace mirtel::platform {

struct IpcEndpoint {
  // Every command name the permission table mentions; an origin permitted none of them is
  // not answered at all.
  std::vector<std::string> commands;
  PermissionCheck check;
  // Hands an admitted call to the dispatcher on the main thread; false when it is not one of
  // the dispatcher's commands.
  std::function<bool(CommandCall)> deliver;
};

// Registers the scheme on the context: secure, so https pages may call it, and CORS-enabled.
void register_ipc_scheme(WebKitWebContext* context, std::shared_ptr<const IpcEndpoint> endpoint);

}  // namespace mirtel::platform
