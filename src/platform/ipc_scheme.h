// The command channel's native side: a custom URI scheme that the page-side bridge POSTs to.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <webkit2/webkit2.h>

#include "base/command.h"
#include "platform/ipc_protocol.h"

namespace mirtel::platform {

struct IpcEndpoint {
  // The per-launch marker that the page-side bridge sends with every call.
  std::string marker;
  PermissionCheck check;
  // Hands an admitted call to the dispatcher on the main thread; false when it is not one of
  // the dispatcher's commands.
  std::function<bool(CommandCall)> deliver;
  // Runs a job on a thread other than the main one; jobs run one at a time, in the order given.
  std::function<void(std::function<void()>)> in_background;
};

// Registers the scheme on the context: secure, so https pages may call it, and CORS-enabled.
// The context must outlive every web view that calls it.
void register_ipc_scheme(WebKitWebContext* context, std::shared_ptr<const IpcEndpoint> endpoint);

}  // namespace mirtel::platform
