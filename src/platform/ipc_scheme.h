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
  // Run jobs on threads other than the main one, each one job at a time in the order given: the
  // first takes the pieces of large calls, the second the calls sent whole, so that a small call
  // never waits behind the decoding of a large one. Calls of each kind reach the dispatcher in
  // the order they came.
  std::function<void(std::function<void()>)> in_background;
  std::function<void(std::function<void()>)> whole_in_background;
};

// Registers the scheme on the context: secure, so https pages may call it, and CORS-enabled.
// The context must outlive every web view that calls it.
void register_ipc_scheme(WebKitWebContext* context, std::shared_ptr<const IpcEndpoint> endpoint);

}  // namespace mirtel::platform
