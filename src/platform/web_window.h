// A top-level window holding one web view.
#pragma once

#include <functional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/app.h"

namespace mirtel::platform {

// Builds and shows the window. shell_script runs in every frame at document start, before the
// settings' init script (which runs in the top-level document only). on_destroyed runs once
// when the window goes away.
GtkWindow* open_web_window(WebKitWebContext* context, WindowSettings settings,
                           const std::string& shell_script, std::function<void()> on_destroyed);

}  // namespace mirtel::platform
