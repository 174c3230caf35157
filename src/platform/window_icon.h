// The application's default window icon, made from the PNG bytes built into the executable.
#pragma once

#include <string_view>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/gobject_ptr.h"

namespace mirtel::platform {

// The image the bytes hold, or nothing when they are empty or no PNG.
GObjectPtr<GdkPixbuf> window_icon(std::string_view png);

}  // namespace mirtel::platform
